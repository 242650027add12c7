/*
 * Turns JSON text into an ordered tree and back, and moves single fields between that tree and C++
 * values. Text enters through parse, which caps the number of values while the tree is being
 * built. The get overloads then pull fields out by way of find, giving the empty value for an
 * absent or null key and throwing TypeError for a mismatch. The put family fills a tree in call
 * order, and the dump functions turn it into text.
 */
#include "base/json.h"

namespace korvane::json {
namespace {

// Treats an absent key and an explicit null alike. The pointer refers into j, so it is good only
// while j lives unchanged.
const Json* find(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void typeError(const char* key, const char* want) {
  throw TypeError(std::string("json: cannot read \"") + key + "\": expected " + want);
}

// nlohmann's own tree builder with every value counted; stops the parse past kMaxValues.
class CountingTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The true makes the base class throw on bad input, which is why parse has catch blocks.
  explicit CountingTreeBuilder(Json& out) : Base(out, true) {}
  bool tooMany() const { return values_ > kMaxValues; }

  bool null() { return more() && Base::null(); }
  bool boolean(bool v) { return more() && Base::boolean(v); }
  bool number_integer(Json::number_integer_t v) { return more() && Base::number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return more() && Base::number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return more() && Base::number_float(v, s); }
  bool string(Json::string_t& v) { return more() && Base::string(v); }
  bool binary(Json::binary_t& v) { return more() && Base::binary(v); }
  bool start_object(std::size_t n) { return more() && Base::start_object(n); }
  bool start_array(std::size_t n) { return more() && Base::start_array(n); }

 private:
  // Counts before the base class stores anything, so the value past the limit is never added. Keys
  // are not counted: {"a":[1]} makes three values, the object, the list and the number.
  bool more() { return ++values_ <= kMaxValues; }
  std::size_t values_ = 0;
};

}  // namespace

std::string tooManyValues() { return "json: more than " + std::to_string(kMaxValues) + " values"; }

Result<Json> parse(std::string_view text) {
  try {
    Json out;
    CountingTreeBuilder builder(out);
    // Stopping at the limit makes sax_parse answer false without throwing, so tooMany() picks out
    // that case. Text after the stopping point is not checked for syntax.
    if (!Json::sax_parse(text.begin(), text.end(), &builder) && builder.tooMany()) return err(tooManyValues());
    return out;
  } catch (const nlohmann::json::parse_error& e) {
    // A cut-off document, the empty one included, reads as "unexpected end of JSON input".
    if (std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      return err("unexpected end of JSON input");
    }
    return err(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return err(std::string("invalid JSON: ") + e.what());
  }
}

// Writer::string falls back to this for invalid UTF-8, so its escaping and replacement must stay
// in step with the Writer's own.
std::string dumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

void put(Json& j, const char* key, const std::string& v) { j[key] = v; }
void put(Json& j, const char* key, bool v) { j[key] = v; }
void put(Json& j, const char* key, std::int64_t v) { j[key] = v; }
void put(Json& j, const char* key, const std::vector<std::string>& v) { j[key] = v; }
// get reads both null and [] back as an empty list.
void putNullable(Json& j, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) {
    j[key] = nullptr;
  } else {
    j[key] = v;
  }
}
void put(Json& j, const char* key, Time v) { j[key] = formatRfc3339(v); }
// Leaving out adds nothing but also removes nothing: a key already in j keeps its old value.
void putOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putOmitEmpty(Json& j, const char* key, bool v) {
  if (v) j[key] = v;
}
void putOmitEmpty(Json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void putOmitEmpty(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
// Values above INT64_MAX are written as they are, but the std::int64_t get refuses them.
void putUnsigned(Json& j, const char* key, std::uint64_t v) { j[key] = v; }
void putNull(Json& j, const char* key) { j[key] = nullptr; }
void putValue(Json& j, const char* key, const Json& v) { j[key] = v; }

void get(const Json& j, const char* key, std::string& out) {
  out.clear();
  const Json* v = find(j, key);
  if (!v) return;
  if (!v->is_string()) typeError(key, "a string");
  out = v->get<std::string>();
}

void get(const Json& j, const char* key, bool& out) {
  out = false;
  const Json* v = find(j, key);
  if (!v) return;
  if (!v->is_boolean()) typeError(key, "a boolean");
  out = v->get<bool>();
}

void get(const Json& j, const char* key, std::int64_t& out) {
  out = 0;
  const Json* v = find(j, key);
  if (!v) return;
  // Unsigned values above the signed range would wrap to negative ones.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    typeError(key, "an integer");
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Converting a double outside [-2^63, 2^63) to an integer is undefined.
    constexpr double kLimit = 9223372036854775808.0;
    // The range tests come first so that the cast runs only on values that fit; NaN fails them
    // too. 1e3 reads as 1000, while 3.5 casts to 3, differs from 3.0 and ends as a type error.
    if (d >= -kLimit && d < kLimit && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  typeError(key, "an integer");
}

void get(const Json& j, const char* key, int& out) {
  std::int64_t v = 0;
  get(j, key, v);
  // 3000000000 passes the 64-bit read and is refused here. Unlike in the other overloads, out
  // keeps its old value when this throws.
  if (v < INT32_MIN || v > INT32_MAX) typeError(key, "a 32-bit integer");
  out = static_cast<int>(v);
}

void get(const Json& j, const char* key, std::vector<std::string>& out) {
  out.clear();
  const Json* v = find(j, key);
  if (!v) return;
  if (!v->is_array()) typeError(key, "a list of strings");
  for (const auto& e : *v) {
    // A null element is an error, unlike a null list. Elements before the bad one remain in out.
    if (!e.is_string()) typeError(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
}

void get(const Json& j, const char* key, Time& out) {
  out = kZeroTime;
  const Json* v = find(j, key);
  if (!v) return;
  if (!v->is_string()) typeError(key, "a time text");
  auto t = parseRfc3339(v->get_ref<const std::string&>());
  // Text that is not a valid time carries the time parser's own message instead of an expected
  // type.
  if (!t) throw TypeError(std::string("json: cannot read \"") + key + "\": " + t.error().message());
  out = *t;
}

}  // namespace korvane::json
