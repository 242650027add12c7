// Runs unchanged against every platform's implementation (libunistring/libidn2 on Linux,
// LCMapStringEx/IdnToAscii under Wine), so both give mesh names the same keys.
#include "platform/unicode.h"

#include "platform/punycode.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::platform {
namespace {

struct LowerCase {
  std::string in;
  std::string want;
};

TEST(UnicodeTest, ToLowerUnicode) {
  const LowerCase cases[] = {
      {"", ""},
      {"Laptop-7", "laptop-7"},
      {"ÄÖÜ", "äöü"},
      {"Bücher", "bücher"},
      // One code point at a time: no letter depends on its neighbours (no final sigma).
      {"ΣΑΣ", "σασ"},
      {"ΟΔΟΣ ΑΒΓ", "οδοσ αβγ"},
      {"ΣΑΣ.TSALY", "σασ.tsaly"},
      {"σας", "σας"},
      {"ПРИВЕТ", "привет"},
      {"ẞ", "ß"},
      {"ＡＢＣ", "ａｂｃ"},
      // Letters without case, and text already in lower case, stay as they are.
      {"日本-ß-ä", "日本-ß-ä"},
      // Bytes that are not UTF-8 are kept, and the text around them is still lowered.
      {"A\xff" "B", "a\xff" "b"},
      {"\xc3" "X\xe2\x82", "\xc3" "x\xe2\x82"},
      {std::string("N\0M", 3), std::string("n\0m", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.want) << "input: " << c.in;
  }
}

struct IdnaCase {
  std::string in;
  std::string want;
};

TEST(UnicodeTest, IdnaToAsciiConvertsForLookup) {
  const IdnaCase cases[] = {
      {"Bücher", "xn--bcher-kva"},
      {"bücher.tsaly", "xn--bcher-kva.tsaly"},
      {"münchen.example", "xn--mnchen-3ya.example"},
      {"日本", "xn--wgv71a"},
      // Non-transitional: the sharp s is kept and encoded, not turned into "ss".
      {"faß", "xn--fa-hia"},
      // Full-width letters are mapped to their ASCII forms.
      {"ａｂｃ", "abc"},
      {"laptop-7", "laptop-7"},
      {"xn--bcher-kva", "xn--bcher-kva"},
  };
  for (const auto& c : cases) {
    auto got = idnaToAscii(c.in);
    ASSERT_TRUE(got.has_value()) << "input: " << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << "input: " << c.in;
  }
}

TEST(UnicodeTest, IdnaToAsciiRejectsInvalidNames) {
  const std::string cases[] = {
      "xn--zz",                        // not valid punycode
      std::string("bü\0cher", 8),      // a NUL must not silently end the name
  };
  for (const auto& c : cases) {
    auto got = idnaToAscii(c);
    EXPECT_FALSE(got.has_value()) << "input: " << c << " gave " << got.value_or("");
  }
}

// The ASCII form is a key of the names table, not a name on the wire: labels longer than 63
// and names longer than 255 characters in that form still have one, made the usual way.
TEST(UnicodeTest, IdnaToAsciiHasNoLengthLimits) {
  std::string longName;
  std::string want;
  for (int i = 0; i < 6; ++i) {
    const std::string label = "bücher-und-zeitschriften-aus-münchen-" + std::to_string(i);
    auto one = idnaToAscii(label);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    longName += (i ? "." : "") + label;
    want += (i ? "." : "") + *one;
  }
  ASSERT_GT(want.size(), 255u);
  auto whole = idnaToAscii(longName);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(*whole, want);

  // One label of 90 Greek letters, upper and lower case: lowered one code point at a time
  // like every other key, then encoded past 63 characters.
  std::string greek;
  std::u32string lowered;
  for (int i = 0; i < 30; ++i) {
    greek += "Σαβ";
    lowered += U"σαβ";
  }
  auto got = idnaToAscii(greek + ".tsaly");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "xn--" + punycodeEncode(lowered).value() + ".tsaly");
  EXPECT_GT(got->find('.'), 63u);
  // The hyphen rules still hold for such a label.
  EXPECT_FALSE(idnaToAscii("-" + greek).has_value());
}

TEST(PunycodeTest, KnownEncodingsRoundTrip) {
  struct Case {
    std::u32string label;
    std::string encoded;
  };
  const Case cases[] = {
      {U"b\u00fccher", "bcher-kva"},
      {U"\u65e5\u672c", "wgv71a"},
      {U"m\u00fcnchen", "mnchen-3ya"},
      {U"\U0001F600", "e28h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(punycodeEncode(c.label).value_or("?"), c.encoded);
    EXPECT_EQ(punycodeDecode(c.encoded).value_or(U"?"), c.label);
  }
  EXPECT_FALSE(punycodeDecode("zz"));
  EXPECT_FALSE(punycodeDecode("99999999999999"));
}

}  // namespace
}  // namespace korvane::platform
