/*
 * Builds wrapped errors and follows their causes back to the innermost one.
 */
#include "base/error.h"

namespace korvane {

const Error& Error::root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

Error wrap(const Error& cause, std::string_view context) { return wrapAround(cause, context, ""); }

Error wrapAround(const Error& cause, std::string_view before, std::string_view after) {
  Error e(std::string(before) + cause.message() + std::string(after), cause.code());
  // The cause is copied into shared ownership, so the chain outlives the argument.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace korvane
