#include "platform/system.h"

namespace korvane::platform {

std::string osName() { return "linux"; }

}  // namespace korvane::platform
