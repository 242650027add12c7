// Where the system's own IDNA and casing tables differ from UTS #46 non-transitional
// processing and Unicode's full lower case, our code fills the gap; these cases pin that.
#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"

namespace korvane::platform {
namespace {

TEST(UnicodeWindowsTest, DeviationCharactersAreKept) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"straße.tsaly", "xn--strae-oqa.tsaly"},
      {"FAß", "xn--fa-hia"},
      {"ςa", "xn--a-xmb"},
      {"Bücher。tsaly", "xn--bcher-kva.tsaly"},
      {"XN--BCHER-KVA", "xn--bcher-kva"},
  };
  for (const auto& c : cases) {
    auto got = idnaToAscii(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(idnaToAscii("xn--ss-0ia-"));
  for (const char* hyphens : {"-bücher", "bücher-", "bü--cher.tsaly"}) {
    EXPECT_FALSE(idnaToAscii(hyphens)) << hyphens;
  }
  EXPECT_FALSE(idnaToAscii("bad\xff"));
}

TEST(UnicodeWindowsTest, SigmaLowersTheSameWhereverItStands) {
  EXPECT_EQ(toLowerUnicode("ΣΑΣ ΣΑΣ"), "σασ σασ");
  EXPECT_EQ(toLowerUnicode("Σ"), "σ");
  EXPECT_EQ(toLowerUnicode("ΑΣ."), "ασ.");
}

}  // namespace
}  // namespace korvane::platform
