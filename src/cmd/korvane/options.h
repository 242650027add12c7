// The command line of the Linux program. Pure; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::cmd {

struct Options {
  bool open = false;         // open the panel in the browser
  std::string controlURL;    // the control plane for development; empty: the usual one
  bool memoryTunnel = false; // development: no network device, no public address probe
  bool help = false;
};

inline constexpr const char* kUsage =
    "usage: korvane [--open] [--control-url URL] [--memory-tunnel]\n"
    "  --open             open the control panel in the browser\n"
    "  --control-url URL  use this control plane (also KORVANE_CONTROL_URL)\n"
    "  --memory-tunnel    development: keep the tunnel in memory and look up nothing outside\n";

// `args` without the program name. The control plane comes from the flag, else from
// KORVANE_CONTROL_URL (`envControlURL`), checked like an address the user typed.
Result<Options> parseOptions(const std::vector<std::string>& args, const std::string& envControlURL);

}  // namespace korvane::cmd
