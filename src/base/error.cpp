#include "base/error.h"

namespace korvane {

const Error& Error::root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

Error wrap(const Error& cause, std::string_view context) {
  Error e(std::string(context) + cause.message(), cause.code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace korvane
