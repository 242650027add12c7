// What the desktop says of a file offered to this device while nobody may be looking at the
// panel: a title and a line made from what the sender chose (the file's and the device's
// names), so those are cut short and freed of control and direction characters first; and, for
// the Linux program, the notice itself: a log line and a desktop notification where a notifier
// is installed. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "xfer/service.h"

namespace korvane::ui {

inline constexpr std::size_t kNoticeNameChars = 60;
inline constexpr std::size_t kNoticePeerChars = 32;
inline constexpr const char* kOfferTitle = "收到文件，等待你确认";

struct OfferNotice {
  std::string title;
  std::string text;
};

// "「report.pdf」，12.3 MB，来自 laptop（lin）。" followed by `action`, which says where to answer.
OfferNotice offerNotice(const xfer::Item& offer, std::string_view action);
// `text` without control characters (C0, C1, line and paragraph separators) and without the
// marks that turn the direction of text around; invalid UTF-8 becomes U+FFFD. Longer than
// `maxChars` code points, it is cut and ends in "…".
std::string noticeSafe(std::string_view text, std::size_t maxChars);
// A size as a person reads it: "512 B", "1.5 KB", "12.3 MB", "2.0 GB" (steps of 1024).
std::string sizeText(std::int64_t bytes);

// The log's line for an offer: "file drop: laptop offers "report.pdf" (12.3 MB), waiting for an
// answer", names cleaned as for the notice.
std::string offerLogLine(const xfer::Item& offer);

// Runs a program from an argument list (no shell); the system's runProcess when none is given.
using RunFn = std::function<Result<platform::ProcessResult>(const std::vector<std::string>&)>;
// The Linux desktop's notice of waiting offers, for App::SetFileOfferNotice: each is logged, and
// shown with notify-send until it turns out not to be installed.
std::function<void(const xfer::Item&)> desktopOfferNotice(RunFn run = {});

}  // namespace korvane::ui
