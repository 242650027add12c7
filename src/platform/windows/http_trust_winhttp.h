// Checks a WinHTTP server certificate against the CAs of KORVANE_CA_FILE when the system's
// store does not vouch for it. Thread-safe.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "base/error.h"
#include "platform/http_trust.h"

namespace korvane::platform::windows_detail {

// Makes sure the CA file's certificates decode, before anything is sent.
Status checkExtraTrust(const ExtraTrust& trust);

// For a request sent with SECURITY_FLAG_IGNORE_UNKNOWN_CA (WinHTTP still checks the host name
// and the dates): the server's chain must end at a root the system trusts or at one of the
// file's CAs. Called after the handshake and before any body is written.
Status verifyServerCertificate(HINTERNET request, const ExtraTrust& trust);

}  // namespace korvane::platform::windows_detail
