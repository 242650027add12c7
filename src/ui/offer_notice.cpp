/*
 * Turns an offered file into words for a person. Names pass through noticeSafe and sizes through
 * sizeText, then offerNotice and offerLogLine assemble the sentences. desktopOfferNotice returns a
 * callback that logs an offer first and then tries the desktop; copies of it share one record of
 * whether the notifier is missing.
 */
#include "ui/offer_notice.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"

namespace korvane::ui {
namespace {

// How long a notifier may take: the offer's task waits for it.
constexpr std::chrono::seconds kNotifierLimit{5};

bool hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string noticeSafe(std::string_view text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decodeUtf8(text, i);
    if (hidden(c)) continue;
    // Tested only once a further visible character turns up, so "abcd" with a limit of 4 stays
    // whole, and hidden characters neither count nor cause a cut.
    if (chars == maxChars) {
      out += "…";
      break;
    }
    appendUtf8(out, c);
    ++chars;
  }
  return out;
}

std::string sizeText(std::int64_t bytes) {
  if (bytes < 0) bytes = 0;
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // From 1023.95 on, one decimal would round to "1024.0", so the value moves up a unit: 1048575
  // bytes gives "1.0 MB". TB is the last unit and simply grows.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

OfferNotice offerNotice(const xfer::Item& offer, std::string_view action) {
  std::string from = noticeSafe(offer.peer, kNoticePeerChars);
  // Tested after cleaning, so a name made only of hidden characters also falls back to the
  // address.
  if (from.empty()) from = offer.peerIP;
  const std::string account = noticeSafe(offer.peerAccount, kNoticePeerChars);
  if (!account.empty() && !offer.peerOwn) from += "（" + account + "）";
  std::string text = "「" + noticeSafe(offer.name, kNoticeNameChars) + "」，" + sizeText(offer.total) + "，来自 " +
                     from + "。";
  text += action;
  return {kOfferTitle, std::move(text)};
}

std::string offerLogLine(const xfer::Item& offer) {
  return "file drop: " + noticeSafe(offer.peer.empty() ? offer.peerIP : offer.peer, kNoticePeerChars) + " offers \"" +
         noticeSafe(offer.name, kNoticeNameChars) + "\" (" + sizeText(offer.total) + "), waiting for an answer";
}

std::function<void(const xfer::Item&)> desktopOfferNotice(RunFn run) {
  if (!run) {
    run = [](const std::vector<std::string>& argv) { return platform::runProcess(argv, kNotifierLimit); };
  }
  struct Notifier {
    RunFn run;
    std::mutex mu;
    bool missing = false;  // guarded by mu: notify-send is not installed
  };
  // Shared because std::function needs a copyable callable and a mutex cannot be copied.
  auto n = std::make_shared<Notifier>();
  n->run = std::move(run);
  return [n](const xfer::Item& offer) {
    const OfferNotice notice = offerNotice(offer, "请在 Tessaly 面板的「文件快传」里接收或拒绝。");
    logLine(offerLogLine(offer));
    {
      // Held only to read the flag, not while the notifier runs, so a slow one does not block
      // other offers here.
      std::lock_guard lock(n->mu);
      if (n->missing) return;
    }
    // Notification servers read the body as a small markup language.
    auto ran = n->run({"notify-send", "--app-name=Tessaly", "--", notice.title, xmlEscaped(notice.text)});
    if (ran && ran->exitCode == 0) return;
    // Only ENOENT is remembered; other failures are logged and the next offer tries again.
    if (!ran && ran.error().code() == ENOENT) {
      std::lock_guard lock(n->mu);
      n->missing = true;
      logLine("file drop: no desktop notifier (notify-send) to tell of offers");
      return;
    }
    logLine("file drop: notify-send: " + (ran ? "exit status " + std::to_string(ran->exitCode) + ": " +
                                                    std::string(trimSpace(ran->output))
                                              : ran.error().message()));
  };
}

}  // namespace korvane::ui
