#include "platform/linux/errno_text.h"

#include <cctype>
#include <system_error>

namespace korvane::platform::linux_detail {

std::string errnoReason(int errnum) {
  // std::system_category uses the reentrant strerror, unlike std::strerror.
  std::string reason = std::system_category().message(errnum);
  // Only a capital followed by a lower-case letter is lowered: acronyms ("RPC struct is bad")
  // stay as they are.
  if (reason.size() >= 2 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error errnoError(std::string_view op, std::string_view subject, int errnum) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += errnoReason(errnum);
  return Error(std::move(text), errnum);
}

}  // namespace korvane::platform::linux_detail
