// Test support: the values json::scan() reports, and those nlohmann's SAX parser reports for the
// same text, as one line of text each, so the two walks can be compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_scan.h"

namespace korvane::json::testing {

class EventLog {
 public:
  std::string text;

  // json::scan()
  bool null() { return add("n"); }
  bool boolean(bool b) { return add(b ? "t" : "f"); }
  bool number() { return add("#"); }
  bool string(std::string& s) { return add("s:" + s); }
  bool key(std::string& k) { return add("k:" + k); }
  bool start_object() { return add("{"); }
  bool end_object() { return add("}"); }
  bool start_array() { return add("["); }
  bool end_array() { return add("]"); }

  // nlohmann's SAX interface
  bool number_integer(std::int64_t) { return number(); }
  bool number_unsigned(std::uint64_t) { return number(); }
  bool number_float(double, const std::string&) { return number(); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return start_object(); }
  bool start_array(std::size_t) { return start_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool add(const std::string& e) {
    text += e;
    text += '\n';
    return true;
  }
};

// The walk of json::scan(), or nothing when it refuses the text.
inline std::optional<std::string> scanEvents(std::string_view text) {
  EventLog log;
  if (!scan(text, log)) return std::nullopt;
  return log.text;
}

// The walk of nlohmann's parser, or nothing when it refuses the text.
inline std::optional<std::string> referenceEvents(std::string_view text) {
  EventLog log;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &log)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return log.text;
}

}  // namespace korvane::json::testing
