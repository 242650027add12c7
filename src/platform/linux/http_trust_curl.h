// Adds the certificates of KORVANE_CA_FILE to the trust store of a libcurl exchange, beside the
// system's. Thread-safe.
#pragma once

#include <curl/curl.h>

#include "base/error.h"
#include "platform/http_trust.h"

namespace korvane::platform::linux_detail {

// Sets up `h` for one exchange; `trust` must outlive it. Certificates are checked to parse here,
// so a file of broken PEM blocks is reported before anything is sent.
Status addExtraTrust(CURL* h, const ExtraTrust& trust);

}  // namespace korvane::platform::linux_detail
