/*
 * Checks the header format, the name rules, free-name numbering, ids and address text against
 * exact expected results. Header cases run in memory: headerBytes captures what writeHeader emits,
 * and memoryReader feeds such bytes, or hand-built ones, back to readHeader in small pieces. Name
 * cases pass through cleanName first and its result into safeName, the order a received name
 * takes. The numbering cases alone need real files, which they make in a temporary folder, because
 * unique asks the file system.
 */
#include "xfer/protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "base/encoding.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace korvane::xfer {
namespace {

// A reader over bytes in memory that hands out at most `chunk` bytes per call.
ReadFn memoryReader(const std::string& data, std::size_t chunk = 3) {
  // The offset sits behind a shared pointer because std::function may copy the lambda; copies then
  // continue from one common position instead of each starting over.
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, chunk](std::span<std::uint8_t> b) -> Result<std::size_t> {
    // Once the data is used up this gives 0, which readFull takes as the end of the stream. With
    // the default chunk of 3, the 8-byte head arrives as 3, 3 and 2 bytes, so readFull has to
    // loop.
    const std::size_t n = std::min({b.size(), chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, b.data());
    *pos += n;
    return n;
  };
}

// The size is passed on unchecked, as writeHeader does not validate it, so the refusal cases can
// build headers with negative or oversized values.
std::string headerBytes(std::string_view name, std::int64_t size) {
  std::string out;
  int writes = 0;
  EXPECT_TRUE(writeHeader(
      [&](std::span<const std::uint8_t> b) {
        ++writes;
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return Status{};
      },
      name, size));
  EXPECT_EQ(writes, 1) << "the header goes out in one write";
  return out;
}

TEST(Header, RoundTripsNameAndSizeInBigEndian) {
  const std::string h = headerBytes("报告.pdf", 0x00000F0405060708LL);
  // The name is 10 bytes in UTF-8, two characters of 3 bytes plus ".pdf", so the header is 26
  // bytes long.
  ASSERT_EQ(h.size(), 16u + std::string("报告.pdf").size());
  EXPECT_EQ(h.substr(0, 6), std::string("TSAL\x01\x01", 6));
  EXPECT_EQ(static_cast<unsigned char>(h[6]), 0);
  EXPECT_EQ(static_cast<unsigned char>(h[7]), std::string("报告.pdf").size());
  // Differing bytes expose a wrong byte order, and the value lies below kMaxFileSize so that
  // readHeader accepts it. The explicit length keeps the zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(h.substr(h.size() - 8), std::string("\x00\x00\x0F\x04\x05\x06\x07\x08", 8));
  auto got = readHeader(memoryReader(h));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "报告.pdf");
  EXPECT_EQ(got->size, 0x00000F0405060708LL);
}

TEST(Header, LongNameIsCutTo400Bytes) {
  const std::string name(500, 'n');
  const std::string h = headerBytes(name, 7);
  // The cut comes before the length field is filled in, so the field says 400 and the total is 16
  // + 400.
  EXPECT_EQ(h.size(), 416u);
  auto got = readHeader(memoryReader(h));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, std::string(400, 'n'));
  EXPECT_EQ(got->size, 7);
}

TEST(Header, ReceiverTakesNamesUpTo65535BytesAndRepairsBrokenUtf8) {
  std::string name(65535, 'a');
  name[100] = '\xe6';  // a character cut short
  // The header is built by hand because writeHeader would cut this name; ff ff is 65535, the most
  // the two length bytes can express.
  std::string h("TSAL\x01\x01\xff\xff", 8);
  h += name + std::string(8, '\0');
  auto got = readHeader(memoryReader(h, 4096));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name.substr(100, 3), "\xef\xbf\xbd");
  EXPECT_EQ(got->size, 0);
}

// The magic is compared only after 8 bytes have arrived, so "TSAL" alone is a short read while the
// HTTP request is foreign. The literal ending in "ab" is split so that the hexadecimal escape
// before it does not swallow those letters.
TEST(Header, RefusesForeignAndShortInput) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("TSAM\x01\x01\x00\x01x", 9) + std::string(8, '\0'), "不是文件快传"},
      {std::string("TSAL\x02\x01\x00\x01x", 9) + std::string(8, '\0'), "不是文件快传"},
      {std::string("TSAL\x01\x00\x00\x01x", 9) + std::string(8, '\0'), "不是文件快传"},
      {"GET / HTTP/1.1\r\n\r\n", "不是文件快传"},
      // names that clean to nothing
      {std::string("TSAL\x01\x01\x00\x02..", 10) + std::string(8, '\0'), "不是文件快传"},
      {std::string("TSAL\x01\x01\x00\x00", 8) + std::string(8, '\0'), "不是文件快传"},
      {"", "EOF"},
      {"TSAL", "unexpected EOF"},
      {std::string("TSAL\x01\x01\x00\x05" "ab", 10), "unexpected EOF"},
      {std::string("TSAL\x01\x01\x00\x01x\x00\x00", 11), "unexpected EOF"},
      // sizes no file has: -5, the top bit alone, one byte over the largest file
      {headerBytes("x", -5), "文件大小不正确"},
      {headerBytes("x", std::numeric_limits<std::int64_t>::min()), "文件大小不正确"},
      {headerBytes("x", kMaxFileSize + 1), "文件大小不正确"},
  };
  for (const auto& c : cases) {
    auto got = readHeader(memoryReader(c.bytes));
    // Stops here on an unexpected success, since error() may not be read from a result that holds
    // a value.
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().message(), c.error) << c.bytes;
  }
  // A reader's own error comes back unchanged.
  auto failed = readHeader([](std::span<std::uint8_t>) -> Result<std::size_t> { return err("read tcp: i/o timeout"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read tcp: i/o timeout");
}

TEST(Names, CleanAndSafeNames) {
  struct Case {
    std::string in;
    std::string clean;  // cleanName
    // "..." shows the two steps differ: cleanName refuses just "." and "..", so it passes, then
    // safeName strips every dot and falls back to "_".
    std::string safe;   // safeName(cleanName), when clean is not empty
  } cases[] = {
      {"C:\\Users\\me\\a.txt", "a.txt", "a.txt"},
      {"../../x", "x", "x"},
      {"..", "", ""},
      {".", "", ""},
      {"", "", ""},
      {"/", "", ""},
      {"dir/", "dir", "dir"},
      {"   ", "", ""},
      {"\u3000 a.txt \u00a0", "a.txt", "a.txt"},
      {" report final.doc ", "report final.doc", "report final.doc"},
      {"C:a.txt", "a.txt", "a.txt"},
      {"dir\\sub\\", "sub", "sub"},
      // characters Windows refuses
      {"a<b>c:d\"e|f?g*h.txt", "a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {std::string("tab\there\x01.txt"), "tab\there\x01.txt", "tab_here_.txt"},
      {"x.txt:stream", "x.txt:stream", "x.txt_stream"},
      // reserved device names, any case, any extension
      {"CON", "CON", "_CON"},
      {"con.txt", "con.txt", "_con.txt"},
      {"Nul.tar.gz", "Nul.tar.gz", "_Nul.tar.gz"},
      {"com1.log", "com1.log", "_com1.log"},
      {"LPT9", "LPT9", "_LPT9"},
      {"aux .txt", "aux .txt", "_aux .txt"},
      {"COM0.txt", "COM0.txt", "_COM0.txt"},
      {"lpt0", "lpt0", "_lpt0"},
      // Windows counts superscript digits as port numbers
      {"COM\u00B9", "COM\u00B9", "_COM\u00B9"},
      {"LPT\u00B2.txt", "LPT\u00B2.txt", "_LPT\u00B2.txt"},
      {"com\u00B3 .log", "com\u00B3 .log", "_com\u00B3 .log"},
      {"COM\u2074", "COM\u2074", "COM\u2074"},
      {"COM10.txt", "COM10.txt", "COM10.txt"},
      // bidirectional controls go, so the extension shown is the real one
      {"e\u202Egnp.exe", "egnp.exe", "egnp.exe"},
      {"\u202Atxt.\u202C\u202B\u202D\u200E\u200F\u061Cx.exe", "txt.x.exe", "txt.x.exe"},
      {"\u2066a\u2067b\u2068c\u2069.bat", "abc.bat", "abc.bat"},
      {"\u202E", "", ""},
      {"\u202E CON", "CON", "_CON"},
      {"console.txt", "console.txt", "console.txt"},
      // trailing dots and spaces
      {"notes.", "notes.", "notes"},
      {"notes. .", "notes. .", "notes"},
      {"...", "...", "_"},
      {".profile", ".profile", ".profile"},
      {"报告 2024.xlsx", "报告 2024.xlsx", "报告 2024.xlsx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanName(c.in), c.clean) << "cleanName(" << c.in << ")";
    // safeName never returns an empty string, so it has no counterpart for rows whose name was
    // refused.
    if (!c.clean.empty()) {
      EXPECT_EQ(safeName(c.clean), c.safe) << "safeName(" << c.clean << ")";
    }
  }
}

TEST(Names, LongNamesAreShortenedOnCharacterBoundariesKeepingTheExtension) {
  std::string name;
  // With ".jpeg" kept, 194 of the 199 budgeted bytes remain for the stem; the cut backs up to 192,
  // or 64 characters, giving 197 bytes in all.
  for (int i = 0; i < 120; ++i) name += "字";  // 360 bytes
  const std::string safe = safeName(name + ".jpeg");
  EXPECT_LE(safe.size(), 200u);
  EXPECT_TRUE(safe.ends_with("字.jpeg")) << safe;
  EXPECT_EQ(safe.size() % 3, 5u % 3);  // whole characters only
  EXPECT_EQ(safeName(std::string(400, 'n')), std::string(199, 'n'));
  // The text after the dot is too long to count as an extension, so the whole name is cut to 199
  // bytes; the leading "_" then uses the byte held free, making 200.
  EXPECT_EQ(safeName("aux." + std::string(400, 'n')), "_aux." + std::string(195, 'n'));
}

TEST(Names, UniqueNumbersTakenNames) {
  platform::testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file exists before unique
  // looks for it.
  auto touch = [&](const std::string& n) { std::ofstream(dir.file(n)) << "x"; };
  struct Case {
    std::vector<std::string> taken;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a-1.txt"},
      {{"a.txt", "a-1.txt"}, "a.txt", "a-2.txt"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-1.gz"},
      {{"notes"}, "notes", "notes-1"},
      {{".profile"}, ".profile", "-1.profile"},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.taken) touch(t);
    auto got = unique(dir.file(c.name));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, dir.file(c.want));
    // Removing the files gives the next row an empty folder, so its result depends on its own list
    // alone.
    for (const auto& t : c.taken) platform::removeFile(dir.file(t));
  }
  touch("full.txt");
  // With the plain name and all 999 numbered ones taken, unique has no candidate left and must
  // fail.
  for (int n = 1; n <= 999; ++n) touch("full-" + std::to_string(n) + ".txt");
  EXPECT_FALSE(unique(dir.file("full.txt")));
}

TEST(Protocol, IdsAndAddresses) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = newID();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 100.
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(joinHostPort("100.64.0.7", kPort), "100.64.0.7:47321");
  EXPECT_EQ(joinHostPort("fd7a::1", kPort), "[fd7a::1]:47321");
}

}  // namespace
}  // namespace korvane::xfer
