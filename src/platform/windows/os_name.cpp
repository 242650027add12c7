/*
 * Supplies the fixed platform name that this Windows implementation reports.
 */
#include "platform/system.h"

namespace korvane::platform {

std::string osName() { return "windows"; }

}  // namespace korvane::platform
