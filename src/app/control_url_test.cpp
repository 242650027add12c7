/*
 * Pins down which addresses are accepted, how they are rewritten and which are refused, through
 * the public functions alone. The table tests compare whole results, the stability test feeds each
 * accepted result back in, and the environment test sets the variable step by step under a guard
 * that puts the old value back. Expected defaults are taken from builtinControlURL, so the tests
 * hold for whatever address is built in.
 */
#include "app/control_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system.h"

namespace korvane::app {
namespace {

// Spells the message out again instead of sharing it with the code under test, so a change to the
// user's text shows up as a failure.
std::string refusal() { return "控制面地址需要以 http:// 或 https:// 开头，例如 " + builtinControlURL(); }

TEST(NormalizeControlURL, AcceptsAndCleans) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The rows cover trimming of ASCII and Unicode blanks, removal of query, fragment and trailing
  // slashes, and letter case: the scheme is lowered, while host and path keep theirs.
  const Case cases[] = {
      {"https://cp.example.com", "https://cp.example.com"},
      {"  https://cp.example.com/  ", "https://cp.example.com"},
      {"\u3000https://cp.example.com\u00a0", "https://cp.example.com"},
      {"https://cp.example.com/base///?x=1&y=2#frag", "https://cp.example.com/base"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"HTTPS://Cp.Example.com:8443/Api/", "https://Cp.Example.com:8443/Api"},
      {"http://[::1]:9000/x/", "http://[::1]:9000/x"},
      {"http://localhost?only=query", "http://localhost"},
      {"https://cp.example.com#only-fragment", "https://cp.example.com"},
      {"https://cp.example.com/a/b", "https://cp.example.com/a/b"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeControlURL(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// What comes out is already in its stored form: a second pass changes nothing.
TEST(NormalizeControlURL, IsStable) {
  for (const char* text : {"https://cp.example.com/", "HTTP://Cp.Example.com:8080/a b%41//", "https://日本.example/パス/",
                           "https://[::1]:9/x?y#z", "http://h/%7e\u3000/", " https://h/a/\u00a0"}) {
    auto once = NormalizeControlURL(text);
    // The text with a blank in its path is refused, so there is no result to feed back; refusals
    // have their own test.
    if (!once) continue;
    auto twice = NormalizeControlURL(*once);
    ASSERT_TRUE(twice) << text << " -> " << *once;
    EXPECT_EQ(*twice, *once) << text;
  }
}

TEST(NormalizeControlURL, EmptyGivesBuiltinDefault) {
  EXPECT_EQ(NormalizeControlURL("").value(), builtinControlURL());
  // Blanks alone, the ideographic space among them, count as empty text and not as a bad address.
  EXPECT_EQ(NormalizeControlURL(" \t\u3000").value(), builtinControlURL());
  EXPECT_TRUE(builtinControlURL().starts_with("https://"));
}

TEST(NormalizeControlURL, RefusesWithTheUsersMessage) {
  // Each row breaks a rule of its own or a variant of one. In "cp.example.com:8080" the part
  // before the colon is a well-formed scheme, so it fails for want of "//". A Unicode blank just
  // before the "/" is inside the text, where trimming does not reach it.
  const char* cases[] = {
      "cp.example.com",                 // bare host, no scheme
      "cp.example.com:8080",            // looks like a scheme "cp.example.com"
      "localhost:8080",                 // scheme "localhost"
      "ftp://cp.example.com",           // other scheme
      "ws://cp.example.com",            //
      "file:///etc/passwd",             // no host
      "https://user:pw@cp.example.com",  // user information
      "https://user@cp.example.com",    //
      "https://@cp.example.com",        // empty user information is still user information
      "https://",                       // no host
      "http:///path",                   // no host
      "http:cp.example.com",            // no authority
      "//cp.example.com",               // no scheme
      "https://cp.example.com:port",    // port not numeric
      "https://cp.example.com:",        // empty port
      "https://cp example.com",         // blank inside
      "https://cp.example.com/a b",     //
      "https://[::1",                   // unbalanced bracket
      "https://cp.example.com/%zz",     // broken escape
      "https://cp%2eexample.com",       // escapes in a host
      "1http://cp.example.com",         // scheme must start with a letter
      "https://cp\u3000.example.com",   // white space that is not ASCII
      "https://cp.example.com\u3000/",  //
      "https://cp.example.com\u00a0:8443",
      "https://cp\u200b.example.com",   // characters that show nothing
      "https://cp.exa\u00admple.com",   //
      "https://\ufeffcp.example.com",   //
      "https://cp.example.com\u202e/",  //
  };
  for (const char* c : cases) {
    auto got = NormalizeControlURL(c);
    // The streamed *got is evaluated only when the assertion fails, which is exactly when a value
    // exists.
    ASSERT_FALSE(got.has_value()) << c << " gave " << *got;
    EXPECT_EQ(got.error().message(), refusal()) << c;
  }
}

// Saves one environment variable and writes it back on destruction, also when an assertion leaves
// the test early. The environment belongs to the whole process, so a leftover value would reach
// later tests.
class EnvGuard {
 public:
  // name_ is declared before old_ and so initialised first; getEnv reads the member because the
  // parameter has been moved from.
  explicit EnvGuard(std::string name) : name_(std::move(name)), old_(platform::getEnv(name_)) {}
  ~EnvGuard() { platform::setEnv(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(DefaultControlURL, TakesTheEnvironmentOnlyWhenItNormalises) {
  // Must come before the first setEnv, or the guard would save a value set by the test.
  EnvGuard guard("KORVANE_CONTROL_URL");
  platform::setEnv("KORVANE_CONTROL_URL", std::nullopt);
  EXPECT_EQ(DefaultControlURL(), builtinControlURL());
  platform::setEnv("KORVANE_CONTROL_URL", "   ");
  EXPECT_EQ(DefaultControlURL(), builtinControlURL());
  platform::setEnv("KORVANE_CONTROL_URL", " http://10.0.0.5:8080/cp/?q#f ");
  EXPECT_EQ(DefaultControlURL(), "http://10.0.0.5:8080/cp");
  // A wrong scheme and, below, user information each give the built-in address, not an error.
  platform::setEnv("KORVANE_CONTROL_URL", "ftp://10.0.0.5");
  EXPECT_EQ(DefaultControlURL(), builtinControlURL());
  platform::setEnv("KORVANE_CONTROL_URL", "http://user@10.0.0.5");
  EXPECT_EQ(DefaultControlURL(), builtinControlURL());
}

}  // namespace
}  // namespace korvane::app
