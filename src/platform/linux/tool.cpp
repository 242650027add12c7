/*
 * Returns tool names and tool output unchanged, adding no folder.
 */
#include "platform/tool.h"

namespace korvane::platform {

std::string systemToolPath(std::string_view name) { return std::string(name); }

std::string toolOutputText(std::string output) { return output; }

}  // namespace korvane::platform
