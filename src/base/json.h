// JSON reading and writing for records with fixed key order and leave-out-when-empty fields.
// Heavy header: include it from .cpp files only. Thread-safe (no shared state).
//
// A record is described once by a pair of functions:
//   void toJson(Json& j, const Rec& r)   { json::put(j, "id", r.ID); json::putOmitEmpty(j, "token", r.Token); }
//   void fromJson(const Json& j, Rec& r) { json::get(j, "id", r.ID); json::get(j, "token", r.Token); }
// get() leaves the field empty for an absent key or null and throws json::TypeError for a value
// of the wrong type; decode() turns that into an Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace korvane::json {

using Json = nlohmann::ordered_json;

struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The most values (objects, lists, strings, numbers, …) a document may hold: a few megabytes
// of "{}," must not become hundreds of megabytes of tree.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;
std::string tooManyValues();

// "unexpected end of JSON input" for empty or cut-off text, otherwise the parser's own words;
// a document of more than kMaxValues values is refused.
Result<Json> parse(std::string_view text);
// Compact, no trailing line feed. Invalid UTF-8 in strings is replaced, never thrown.
std::string dumpCompact(const Json& j);
// Two spaces per level, one element per line, no trailing line feed.
std::string dumpIndented(const Json& j);

// ---- writing ----
void put(Json& j, const char* key, const std::string& v);
void put(Json& j, const char* key, bool v);
void put(Json& j, const char* key, std::int64_t v);
void put(Json& j, const char* key, const std::vector<std::string>& v);  // an empty list as []
void putNullable(Json& j, const char* key, const std::vector<std::string>& v);  // an empty list as null
void put(Json& j, const char* key, Time v);
void putOmitEmpty(Json& j, const char* key, const std::string& v);
void putOmitEmpty(Json& j, const char* key, bool v);
void putOmitEmpty(Json& j, const char* key, std::int64_t v);
void putOmitEmpty(Json& j, const char* key, const std::vector<std::string>& v);
void putUnsigned(Json& j, const char* key, std::uint64_t v);
void putNull(Json& j, const char* key);
// A value that is already a tree, for either output.
void putValue(Json& j, const char* key, const Json& v);
void putValue(Writer& w, const char* key, const Json& v);

// A list under `key`, its elements added by fill(list); and one object as the next element of a
// list, its keys written by fill(object). The same shapes as those for the Writer.
template <class Fill>
void putArray(Json& j, const char* key, Fill&& fill) {
  Json list = Json::array();
  std::forward<Fill>(fill)(list);
  j[key] = std::move(list);
}
template <class Fill>
void addObject(Json& list, Fill&& fill) {
  Json o = Json::object();
  std::forward<Fill>(fill)(o);
  list.push_back(std::move(o));
}

// ---- reading ----
void get(const Json& j, const char* key, std::string& out);
void get(const Json& j, const char* key, bool& out);
void get(const Json& j, const char* key, std::int64_t& out);
void get(const Json& j, const char* key, int& out);
void get(const Json& j, const char* key, std::vector<std::string>& out);
void get(const Json& j, const char* key, Time& out);

// Reads a nested object or list of objects with the record's own fromJson.
template <class T>
void getObject(const Json& j, const char* key, std::optional<T>& out) {
  out.reset();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw TypeError(std::string("json: cannot read \"") + key + "\": expected an object");
  T v{};
  fromJson(*it, v);
  out = std::move(v);
}
template <class T>
void getObject(const Json& j, const char* key, T& out) {
  out = T{};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) throw TypeError(std::string("json: cannot read \"") + key + "\": expected an object");
  fromJson(*it, out);
}
template <class T>
void getList(const Json& j, const char* key, std::vector<T>& out) {
  out.clear();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw TypeError(std::string("json: cannot read \"") + key + "\": expected a list");
  for (const auto& e : *it) {
    if (!e.is_object()) throw TypeError(std::string("json: cannot read \"") + key + "\": expected objects");
    T v{};
    fromJson(e, v);
    out.push_back(std::move(v));
  }
}

// Parses text into a record with its fromJson; wrong shapes and types become errors.
template <class T>
Result<T> decode(std::string_view text) {
  auto j = parse(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return err("json: cannot read a record from a non-object value");
  T v{};
  try {
    fromJson(*j, v);
  } catch (const TypeError& e) {
    return err(e.what());
  } catch (const std::exception& e) {
    return err(std::string("json: ") + e.what());
  }
  return v;
}

template <class T>
Json encode(const T& v) {
  Json j = Json::object();
  toJson(j, v);
  return j;
}

}  // namespace korvane::json
