#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace korvane::json {
namespace {

// Every string comes out as the tree's own compact dump writes it: the short escapes, \u00xx for
// other control characters, everything else as it is, and invalid UTF-8 replaced the same way.
TEST(JsonWriter, StringsAsTheTreeDumpsThem) {
  std::string allControls;
  for (int c = 0; c < 0x20; ++c) allControls += static_cast<char>(c);
  const std::vector<std::string> cases = {
      "",
      "plain ascii / slash",
      "\"quoted\" and \\back\\slashed\\",
      allControls,
      "del \x7f stays",
      "中文 设备\u3000名",
      "beyond the BMP 😀 𝄞",
      "literal replacement \xef\xbf\xbd",
      "lone continuation \x80 here",
      "bad lead \xff\xfe",
      "cut at the end \xe4\xb8",
      "cut in the middle \xe4\xb8x",
      "overlong \xc0\xaf and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "beyond U+10FFFF \xf4\x90\x80\x80",
      "four-byte lead without its tail \xf0\x9f\x98",
      std::string("nul \0 inside", 12),
      // Long runs, read eight bytes at a time, with something to escape on and off those bounds.
      "0123456\"89abcdef\\0123456789abcde\n" + std::string(40, 'x') + "é" + std::string(7, 'y') + "\x1f",
  };
  for (const auto& s : cases) {
    std::string out;
    Writer w(out);
    w.string(s);
    EXPECT_EQ(out, dumpCompact(Json(s))) << "[" << s << "]";
  }
}

// Commas, nesting, numbers at their limits, null and raw values, and the put family with its
// leave-out and null rules, against the same document built as a tree.
TEST(JsonWriter, DocumentAsTheTreeDumpsIt) {
  const auto describe = [](auto& o) {
    put(o, "s", std::string("x"));
    put(o, "t", true);
    put(o, "f", false);
    put(o, "min", std::int64_t{INT64_MIN});
    put(o, "max", std::int64_t{INT64_MAX});
    putUnsigned(o, "umax", UINT64_MAX);
    putUnsigned(o, "zero", 0);
    putNull(o, "n");
    put(o, "list", std::vector<std::string>{"a", "b\"c"});
    put(o, "empty list", std::vector<std::string>{});
    putNullable(o, "nullable empty", std::vector<std::string>{});
    putNullable(o, "nullable", std::vector<std::string>{"z"});
    putOmitEmpty(o, "omitted", std::string());
    putOmitEmpty(o, "kept", std::string("k"));
    putOmitEmpty(o, "omitted flag", false);
    putOmitEmpty(o, "kept flag", true);
    putArray(o, "objects", [](auto& list) {
      addObject(list, [](auto&) {});
      addObject(list, [](auto& e) {
        put(e, "a", std::int64_t{1});
        putArray(e, "inner", [](auto& l) { addObject(l, [](auto& x) { putNull(x, "q\"k"); }); });
      });
    });
    putArray(o, "none", [](auto&) {});
    putValue(o, "tree", Json::parse(R"({"k":[1,-2,"v",null,{}],"e":[]})"));
  };
  Json tree = Json::object();
  describe(tree);
  std::string text;
  Writer w(text);
  w.beginObject();
  describe(w);
  w.endObject();
  EXPECT_EQ(text, dumpCompact(tree));
}

}  // namespace
}  // namespace korvane::json
