/*
 * Checks the base library's small parts with fixed examples: error wrapping, text and integers,
 * encodings, times, JSON, stop-aware waiting and IP text. Many tests walk a table of inputs and
 * expected results and print the input when a row fails. The JSON scanner is instead compared with
 * a second parser, so its table holds inputs only. The tests do not depend on one another, and
 * only the waiting test starts threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ip_text.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/stop_wait.h"
#include "base/text.h"
#include "base/testing/json_events.h"
#include "base/time.h"

namespace korvane {
namespace {

// wrap builds a chain: cause() goes one step inward, root() goes to the innermost error, and the
// text gathers the prefixes from the outside in. The code 111 set on the innermost error is still
// readable on the outermost, so callers can test it without unwinding the chain.
TEST(Error, WrapKeepsCauseAndText) {
  const Error inner("connection refused", 111);
  const Error outer = wrap(wrap(inner, "dial: "), "register failed: ");
  EXPECT_EQ(outer.message(), "register failed: dial: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dial: connection refused");
  EXPECT_EQ(outer.root().message(), "connection refused");
  EXPECT_EQ(outer.code(), 111);
}

// Trimming works on whole characters, as U+3000, U+00A0 and U+2003 each take several bytes in
// UTF-8. White space inside the text stays.
TEST(Text, TrimUnicodeSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  abc\t\n", "abc"},
      {"\u3000\u00a0名字\u3000", "名字"},
      {"a b", "a b"},
      {"\u2003", ""},
      {"\xff x", "\xff x"},  // an invalid byte is not white space and stays
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Text, CodePointsAndValidity) {
  // Four characters of three bytes each count as 4, not 12.
  EXPECT_EQ(codePointCount("这台电脑"), 4u);
  // A byte that is not valid UTF-8 counts as one character.
  EXPECT_EQ(codePointCount("ab\xff"), 3u);
  // EF BF BD is U+FFFD, the replacement character, which is valid when it stands in the text
  // itself. A check that decodes and then looks for U+FFFD as its error mark would refuse it.
  EXPECT_TRUE(isValidUtf8("名字 \xef\xbf\xbd"));
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));    // surrogate
  EXPECT_FALSE(isValidUtf8("\xe4\xb8"));        // cut short
}

// The whole text must be a number: one optional sign, then digits, with no white space or tail. A
// value that does not fit gives nullopt, not the nearest limit. INT64_MIN is listed because its
// magnitude is one more than INT64_MAX, so reading the digits as a positive int64 and negating
// afterwards would overflow.
TEST(Text, ParseInt) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {{"7000", 7000}, {"+7000", 7000}, {"-1", -1}, {" 7000", std::nullopt}, {"", std::nullopt},
               {"+", std::nullopt}, {"12a", std::nullopt}, {"99999999999999999999", std::nullopt},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << c.in;
}

// Text must be escaped exactly once, because a second pass changes it again, as the last case
// shows.
TEST(Text, XmlEscapedTakesEveryCharacterWithAMeaning) {
  EXPECT_EQ(xmlEscaped(R"(R&D <a href="x">it's</a> 名字)"),
            "R&amp;D &lt;a href=&quot;x&quot;&gt;it&apos;s&lt;/a&gt; 名字");
  EXPECT_EQ(xmlEscaped(""), "");
  EXPECT_EQ(xmlEscaped("&amp;"), "&amp;amp;") << "an entity already there is text like any other";
}

TEST(Encoding, Base64RoundTripAndStrictness) {
  // Lengths 0 to 6 meet each remainder by three at least twice, so encodings with no, one and two
  // padding signs are all covered.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const auto enc = base64Encode(bytesOf(s));
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64Encode(bytesOf("foobar")), "Zm9vYmFy");
  // Refused in turn: missing padding, half the padding, a foreign character, padding before the
  // end, leftover bits that are not zero, and padding at the start. In "Zh==" the h stands for 33,
  // binary 100001, whose low four bits belong to no byte; only "Zg==" is the proper form of that
  // byte.
  for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v!mFy", "Zm==Zm9v", "Zh==", "=AAA"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

// Digits are read in either case and written in lower case. An odd number of digits is refused.
TEST(Encoding, Hex) {
  auto d = hexDecode("00ffA0");
  ASSERT_TRUE(d);
  EXPECT_EQ(hexEncode(*d), "00ffa0");
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

// Checks the answers, not the timing. Each pair is tried both ways round so that the shorter text
// comes first as well as second. The last pair is given with its length, since the difference lies
// behind a NUL byte.
TEST(Encoding, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c : {Case{"", "", true}, Case{"/ui/abc/", "/ui/abc/", true}, Case{"/ui/abc/", "/ui/abd/", false},
                        Case{"/ui/abc/", "/ui/abc", false}, Case{"x", "", false}, Case{"Abc", "abc", false},
                        Case{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}}) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Time, Rfc3339) {
  using namespace std::chrono;
  // 07:09 at +08:00 is 23:09 UTC on the day before, so the offset has to carry into the date. All
  // nine digits of the fraction survive.
  auto t = parseRfc3339("2026-12-15T07:09:01.123456789+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRfc3339(*t), "2026-12-14T23:09:01.123456789Z");
  // The first instant of year 1 is the mark for "no time" and must map to kZeroTime and back
  // exactly.
  auto z = parseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(isZero(*z));
  EXPECT_EQ(formatRfc3339(kZeroTime), "0001-01-01T00:00:00Z");
  // A lower-case z is accepted but written as Z, and the fraction is written without trailing
  // zeros.
  auto frac = parseRfc3339("2026-01-02T03:04:05.5z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(formatRfc3339(*frac), "2026-01-02T03:04:05.5Z");
  // Date and time, the T between them and a zone are all required; a dot needs digits after it, an
  // offset needs its colon, and the year has four digits.
  for (const char* bad : {"", "2026-01-02", "2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0800", "10000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

// Valid times that a nanosecond clock cannot hold are held at its ends, never refused, and
// never read as "never".
TEST(Time, FarTimesAreClamped) {
  // Times too early become kZeroTime plus one nanosecond, because kZeroTime itself is reserved.
  // With its +01:00 offset, the fourth row lies an hour before the zero time in UTC and still must
  // not count as zero.
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"9999-12-31T23:59:59Z", Time::max()},
      {"2263-01-01T00:00:00Z", Time::max()},
      {"0001-01-01T00:00:01Z", kZeroTime + Duration{1}},
      {"0001-01-01T00:00:00+01:00", kZeroTime + Duration{1}},
      {"1000-01-01T00:00:00Z", kZeroTime + Duration{1}},
      {"1676-12-31T23:59:59.999Z", kZeroTime + Duration{1}},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_FALSE(isZero(*t)) << c.text;
  }
  // A signed 64-bit count of nanoseconds from 1970 ends late on this very day, so its midnight
  // still fits and must come back unclamped.
  auto edge = parseRfc3339("2262-04-11T00:00:00Z");
  ASSERT_TRUE(edge);
  EXPECT_EQ(formatRfc3339(*edge), "2262-04-11T00:00:00Z");
}

// An integer read from JSON never wraps and never comes from an out-of-range float.
TEST(Json, IntegersOutOfRangeAreTheWrongType) {
  // 9223372036854775808 is one past INT64_MAX and must be refused, not wrapped to a negative
  // number. A float is taken when it is whole and in range: 4.0e3 gives 4000 and -9.2e18 fits,
  // while -9.3e18 lies below INT64_MIN.
  struct Case {
    const char* text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":9.3e18})", false, 0},
      {R"({"n":-9.3e18})", false, 0},
      {R"({"n":1e300})", false, 0},
      {R"({"n":4.0e3})", true, 4000},
      {R"({"n":-9.2e18})", true, -9200000000000000000},
  };
  for (const auto& c : cases) {
    // Parsing succeeds for every row, 1e300 included; the range is judged only when get asks for
    // an int64.
    auto j = json::parse(c.text);
    ASSERT_TRUE(j) << c.text;
    std::int64_t n = 0;
    bool ok = true;
    try {
      json::get(*j, "n", n);
    } catch (const json::TypeError& e) {
      ok = false;
      // The message is checked too, so that a TypeError for some other reason cannot pass as a
      // range refusal.
      EXPECT_NE(std::string(e.what()).find("expected an integer"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(n, c.want) << c.text;
    }
  }
}

struct Rec {
  std::string id, token;
  bool flag = false;
  std::vector<std::string> list;
  Time at = kZeroTime;
};
// Keys come out in the order of these calls, which the indented text in RecordRules relies on.
// `at` is read by fromJson but not written here.
void toJson(json::Json& j, const Rec& r) {
  json::put(j, "id", r.id);
  json::putOmitEmpty(j, "token", r.token);
  json::putOmitEmpty(j, "flag", r.flag);
  json::putNullable(j, "list", r.list);
}
void fromJson(const json::Json& j, Rec& r) {
  json::get(j, "id", r.id);
  json::get(j, "token", r.token);
  json::get(j, "flag", r.flag);
  json::get(j, "list", r.list);
  json::get(j, "at", r.at);
}

TEST(Json, RecordRules) {
  // The three ways to write an empty value side by side: put keeps "id" as an empty string,
  // putOmitEmpty leaves out "token" and "flag", and putNullable writes null for "list".
  EXPECT_EQ(json::dumpCompact(json::encode(Rec{})), R"({"id":"","list":null})");
  Rec r{"x", "t", true, {"a"}, kZeroTime};
  EXPECT_EQ(json::dumpIndented(json::encode(r)),
            "{\n  \"id\": \"x\",\n  \"token\": \"t\",\n  \"flag\": true,\n  \"list\": [\n    \"a\"\n  ]\n}");
  // null reads as an empty list, the unknown key "extra" is passed over, and the absent "token"
  // and "flag" are no error.
  auto back = json::decode<Rec>(R"({"id":"x","list":null,"extra":{"k":1},"at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "x");
  EXPECT_TRUE(back->list.empty());
  EXPECT_FALSE(isZero(back->at));

  // `want` is a part of the message. Errors in a field must name its key, and text cut short must
  // read the same as empty text. humanize recognises "unexpected end of JSON input" and "invalid
  // JSON", so these words matter beyond this test.
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {{"", "unexpected end of JSON input"},
             {"{\"id\":", "unexpected end of JSON input"},
             {"{\"id\":5}", "\"id\""},
             {"[1]", "non-object"},
             {"{\"list\":[1]}", "\"list\""},
             {"{\"at\":\"yesterday\"}", "\"at\""},
             {"<html>", "invalid JSON"}};
  for (const auto& b : bad) {
    auto res = json::decode<Rec>(b.text);
    ASSERT_FALSE(res) << b.text;
    EXPECT_NE(res.error().message().find(b.want), std::string::npos) << res.error().message();
  }
}

// The fast walk takes exactly what nlohmann's parser takes and reports the same values.
TEST(JsonScan, AgreesWithTheReferenceParser) {
  using namespace std::string_literals;
  // Numbers too small for a double, such as 1E-400, are taken, and those too large are refused.
  // The exponent alone does not decide: 0.1e309 is 1e308 and fits, while 10e308 is 1e309 and does
  // not. The s suffix on the NUL case keeps the bytes behind the NUL in the string.
  const std::string cases[] = {
      // taken
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"a":"again"})",
      " \t\r\n[ ] ",
      R"({})",
      R"([[[[{"":[]}]]]])",
      R"("just a string")",
      R"(0)",
      R"(-0.5e+10)",
      R"(123456789012345678901234567890)",
      R"([1E-400, -0.00001e-330, 0.1e309, 1.7976931348623157e308])",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "\u0000"])",
      "[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\"]",
      // refused
      "",
      "   ",
      R"({"a":1,})",
      R"([1,])",
      R"({"a" 1})",
      R"({a:1})",
      R"([01])",
      R"([1.])",
      R"([.5])",
      R"([1e])",
      R"([+1])",
      R"([-])",
      R"([1e400])",
      R"([-1e400])",
      R"([1.5E+400])",
      R"([10e308])",
      R"([tru])",
      R"([nul])",
      R"({"a":1} x)",
      R"({"a":1}{})",
      R"(["\x"])",
      R"(["\u12"])",
      R"(["\ud800"])",
      R"(["\ud800\u0041"])",
      R"(["\udc00"])",
      R"(["unterminated)",
      "[\"tab\there\"]",
      "[\"nul\0here\"]"s,
      "[\"\xc0\xaf\"]",          // overlong
      "[\"\xed\xa0\x80\"]",      // an encoded surrogate
      "[\"\xf4\x90\x80\x80\"]",  // past U+10FFFF
      "[\"\xe4\xb8\"]",          // cut short
      "[\"\x80\"]",
      "[\"\xff\"]",
      R"([1 2])",
      R"({"a":1 "b":2})",
      R"(]])",
      R"({]])",
      R"([}])",
  };
  for (const std::string& text : cases) {
    // Only agreement is checked; the "taken" and "refused" groups above are a guide for the
    // reader.
    EXPECT_EQ(json::testing::scanEvents(text), json::testing::referenceEvents(text)) << text;
  }
  // Deep nesting costs no stack.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A scanner that called itself for each of the 200000 levels could run out of stack here.
  EXPECT_TRUE(json::testing::scanEvents(deep).has_value());
  // A byte order mark is left to the tree reader, which knows to pass over it.
  EXPECT_FALSE(json::testing::scanEvents("\xef\xbb\xbf{}").has_value());
}

// The stop-aware wait ends for each of its three reasons and answers the predicate.
TEST(StopWait, EndsForThePredicateTheStopAndTheDeadline) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto isReady = [&] { return ready; };
  {
    // Nothing stops this source or sets `ready`, so only the deadline can end the wait, and the
    // answer is the predicate's false.
    std::stop_source never;
    std::unique_lock lock(mu);
    EXPECT_FALSE(waitUntil(cv, lock, never.get_token(), std::chrono::steady_clock::now() + 30ms, isReady));
  }
  {
    // No deadline is given and nobody notifies the condition variable, so the stop request itself
    // must wake the wait; otherwise the test would hang.
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);  // usually lands while the wait is under way
      stop.request_stop();
    });
    std::unique_lock lock(mu);
    EXPECT_FALSE(waitUntil(cv, lock, stop.get_token(), isReady));
  }
  {
    std::stop_source never;
    std::jthread notifier([&] {
      {
        // Setting `ready` under the mutex keeps the change from falling between the waiter's check
        // and its sleep, where the notification would be lost. If this thread runs first, the wait
        // finds the predicate true and returns at once.
        std::lock_guard g(mu);
        ready = true;
      }
      cv.notify_all();
    });
    // Declared after the thread, so the lock is released before the jthread's destructor joins it.
    std::unique_lock lock(mu);
    EXPECT_TRUE(waitUntil(cv, lock, never.get_token(), isReady));
  }
}

TEST(IpText, CanonicalText) {
  EXPECT_EQ(ipv4Text({192, 0, 2, 1}), "192.0.2.1");
  EXPECT_EQ(ipv4Text({0, 0, 0, 0}), "0.0.0.0");
  // Each address is parsed and written again, giving lower-case groups without leading zeros and
  // "::" for a run of at least two zero groups. An IPv4 tail is accepted but written in hex: 192.0
  // is c000 and 2.1 is 0201, shortened to 201.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"fe80::", "fe80::"},
  };
  for (const auto& c : cases) {
    auto ip = parseIPv6(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ipv6Text(*ip), c.out) << c.in;
  }
}

}  // namespace
}  // namespace korvane
