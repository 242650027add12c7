// Compact JSON written straight into one string, for large documents built often (the panel's
// status poll), where a tree of values costs more than the text itself. The text is the same, byte
// for byte, as the tree's compact dump: same escapes, invalid UTF-8 replaced the same way.
// Light header. A Writer is used by one thread at a time.
//
// The put functions mirror those for the tree in base/json.h, so a record described once as
//   template <class Out> void describe(Out& o, const Rec& r) { json::put(o, "id", r.ID); ... }
// writes either a tree or text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The next value belongs to this key of the open object.
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool v);
  void number(std::int64_t v);
  void number(std::uint64_t v);
  void null();
  // Text that already is one compact JSON value.
  void raw(std::string_view text);

 private:
  void separate() {
    if (comma_) out_ += ',';
  }
  void open(char c) {
    separate();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  void done() { comma_ = true; }

  std::string& out_;
  // A value was written at this level, so the next one needs a comma before it.
  bool comma_ = false;
};

// ---- writing, as for the tree ----
void put(Writer& w, const char* key, std::string_view v);
void put(Writer& w, const char* key, const char* v);  // not read as a bool
void put(Writer& w, const char* key, bool v);
void put(Writer& w, const char* key, std::int64_t v);
void put(Writer& w, const char* key, const std::vector<std::string>& v);         // an empty list as []
void putNullable(Writer& w, const char* key, const std::vector<std::string>& v);  // an empty list as null
void putOmitEmpty(Writer& w, const char* key, std::string_view v);
void putOmitEmpty(Writer& w, const char* key, const char* v);
void putOmitEmpty(Writer& w, const char* key, bool v);
void putUnsigned(Writer& w, const char* key, std::uint64_t v);
void putNull(Writer& w, const char* key);

// A list under `key`, its elements added by fill(w).
template <class Fill>
void putArray(Writer& w, const char* key, Fill&& fill) {
  w.key(key);
  w.beginArray();
  std::forward<Fill>(fill)(w);
  w.endArray();
}
// One object as the next element of an open list, its keys written by fill(w).
template <class Fill>
void addObject(Writer& w, Fill&& fill) {
  w.beginObject();
  std::forward<Fill>(fill)(w);
  w.endObject();
}

}  // namespace korvane::json
