/*
 * Turns the arguments and the environment's address into Options in one pass. The environment is
 * read first, so a valid flag overwrites it; a bad flag value is an error.
 */
#include "cmd/korvane/options.h"

#include "app/control_url.h"
#include "base/text.h"

namespace korvane::cmd {

Result<Options> parseOptions(const std::vector<std::string>& args, const std::string& envControlURL) {
  Options o;
  // An unusable address in the environment is passed over, as the controller does.
  if (!trimSpace(envControlURL).empty()) {
    if (auto normal = app::NormalizeControlURL(trimSpace(envControlURL))) o.controlURL = *normal;
  }
  std::string url;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--open") {
      o.open = true;
    } else if (a == "--memory-tunnel") {
      o.memoryTunnel = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--control-url" && i + 1 < args.size()) {
      // Takes the next argument as the value and steps over it, even if it looks like a flag.
      url = args[++i];
      if (url.empty()) return err("--control-url: the address is empty");
    } else if (a.starts_with("--control-url=")) {
      // 14 is the length of "--control-url=".
      url = a.substr(14);
      if (url.empty()) return err("--control-url: the address is empty");
    } else {
      return err("unknown argument \"" + a + "\"");
    }
  }
  // Checked after the loop, so when the flag is repeated only the last address is normalized.
  if (!url.empty()) {
    auto normal = app::NormalizeControlURL(trimSpace(url));
    if (!normal) return err("--control-url: " + normal.error().message());
    o.controlURL = *normal;
  }
  return o;
}

}  // namespace korvane::cmd
