/*
 * Checks the saved device record from both ends. Most tests write a LocalState with SaveState into
 * a fresh scratch folder, compare the bytes on disk, and read them back with LoadState; others put
 * a text or an odd file object straight at StatePath and check how loading treats it. fullState
 * supplies the common sample record, and its values are repeated inside the expected JSON texts,
 * so the two must change together. The environment rules run under ScopedEnv, which puts the old
 * value back when its block ends.
 */
#include "client/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "client/test_support.h"
#include "platform/fs.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

namespace korvane::client {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// A read error becomes part of the returned text, so a comparison with expected bytes fails and
// prints the cause.
std::string readAll(const std::string& path) {
  auto t = platform::readFile(path);
  return t ? *t : std::string("<unreadable: ") + t.error().message() + ">";
}

// Leaves the three relay credential fields and RouteConsent empty, which is why the expected texts
// made from it lack their keys; the tests of those fields add them on top.
LocalState fullState() {
  LocalState s;
  s.DeviceID = "dev-1";
  s.Name = "laptop";
  // Twelve characters with two padding marks hold 7 bytes, not the 32 of a real key. The round
  // trips still succeed, so loading does not depend on the key's length.
  s.PrivateKey = "cHJpdmF0ZQ==";
  s.PublicKey = "cHVibGlj";
  s.VirtualIP = "100.64.0.2";
  s.ControlURL = "https://cp.example";
  s.SetupKey = "sk";
  s.Username = "alice";
  s.DisplayName = "爱丽丝";
  s.Token = "tok";
  s.RelayURL = "relay:3478";
  s.CIDR = "100.64.0.0/10";
  // Differs from 51820, so a load that fell back to the default port would break the round trip.
  s.ListenPort = 41641;
  s.Endpoints = {"192.168.1.10:41641"};
  s.NetworkID = "n1";
  s.NetworkName = "Home";
  s.NetworkRole = "owner";
  s.NetworkPersonal = true;
  s.UseExit = "peer-2";
  s.ProvideExit = true;
  s.Advertise = {"10.0.0.0/24"};
  s.MagicDNS = true;
  return s;
}

TEST(State, MinimalRecordWritesTheNineAlwaysKeys) {
  ScratchDir dir;
  LocalState s;
  ASSERT_TRUE(SaveState(dir.str(), s));
  EXPECT_EQ(s.ListenPort, 51820);  // the caller's record is updated too
  // Comparing the whole text also proves what is absent: optional fields that are empty or false
  // leave no key, and there is no line feed after the closing brace.
  EXPECT_EQ(readAll(StatePath(dir.str())),
            "{\n"
            "  \"device_id\": \"\",\n"
            "  \"name\": \"\",\n"
            "  \"private_key\": \"\",\n"
            "  \"public_key\": \"\",\n"
            "  \"virtual_ip\": \"\",\n"
            "  \"control_url\": \"\",\n"
            "  \"relay_url\": \"\",\n"
            "  \"cidr\": \"\",\n"
            "  \"listen_port\": 51820\n"
            "}");
}

TEST(State, FullRecordRoundTripsInFieldOrder) {
  ScratchDir dir;
  LocalState s = fullState();
  ASSERT_TRUE(SaveState(dir.str(), s));
  const std::string first = readAll(StatePath(dir.str()));
  // The literal fixes the order of the keys as well as their values; moving a field in the encoder
  // breaks this test even though loading would still work.
  EXPECT_EQ(first,
            "{\n  \"device_id\": \"dev-1\",\n  \"name\": \"laptop\",\n  \"private_key\": \"cHJpdmF0ZQ==\",\n"
            "  \"public_key\": \"cHVibGlj\",\n  \"virtual_ip\": \"100.64.0.2\",\n"
            "  \"control_url\": \"https://cp.example\",\n  \"setup_key\": \"sk\",\n  \"username\": \"alice\",\n"
            "  \"display_name\": \"爱丽丝\",\n  \"token\": \"tok\",\n  \"relay_url\": \"relay:3478\",\n"
            "  \"cidr\": \"100.64.0.0/10\",\n  \"listen_port\": 41641,\n  \"endpoints\": [\n"
            "    \"192.168.1.10:41641\"\n  ],\n  \"network_id\": \"n1\",\n  \"network_name\": \"Home\",\n"
            "  \"network_role\": \"owner\",\n  \"network_personal\": true,\n  \"use_exit\": \"peer-2\",\n"
            "  \"provide_exit\": true,\n  \"advertise\": [\n    \"10.0.0.0/24\"\n  ],\n  \"magic_dns\": true\n}");
  auto back = LoadState(dir.str());
  ASSERT_TRUE(back) << back.error().message();
  // Uses the record's defaulted operator==, so a field added to LocalState is compared here
  // without further work, but proves something only once fullState gives it a value.
  EXPECT_EQ(*back, s);
  // Saving again gives the same bytes.
  ASSERT_TRUE(SaveState(dir.str(), *back));
  EXPECT_EQ(readAll(StatePath(dir.str())), first);
}

TEST(State, RouteConsentComesLastAndOlderFilesLoadWithout) {
  ScratchDir dir;
  LocalState s = fullState();
  s.RouteConsent = {"dev-mallory"};
  ASSERT_TRUE(SaveState(dir.str(), s));
  const std::string text = readAll(StatePath(dir.str()));
  EXPECT_TRUE(text.ends_with("\"magic_dns\": true,\n  \"route_consent\": [\n    \"dev-mallory\"\n  ]\n}")) << text;
  auto back = LoadState(dir.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->RouteConsent, s.RouteConsent);

  // A file from before the consent existed: no key, nothing allowed.
  ASSERT_TRUE(platform::writeFile(StatePath(dir.str()), R"({"device_id":"d","advertise":["10.0.0.0/24"]})", 0600));
  // Most other keys are missing from this text too, so an absent key leaves its field at the
  // default and is no error.
  auto old = LoadState(dir.str());
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_TRUE(old->RouteConsent.empty());
}

TEST(State, RelayCredentialsSitBesideTheRelayAndOlderFilesLoadWithout) {
  ScratchDir dir;
  LocalState s = fullState();
  s.RelayUsername = "1800086400:dev-1";
  s.RelayPassword = "cGFzcw==";
  // 1,800,086,400 seconds after the Unix epoch is 2027-01-16 08:00:00 UTC, the text expected
  // below. The user name starts with the same number, as the two state one expiry.
  s.RelayExpiresAt = Time(std::chrono::seconds(1'800'086'400));
  ASSERT_TRUE(SaveState(dir.str(), s));
  const std::string text = readAll(StatePath(dir.str()));
  // The fragment runs from relay_url to cidr, so it pins the place of the three keys and not just
  // their presence.
  EXPECT_NE(text.find("  \"relay_url\": \"relay:3478\",\n  \"relay_username\": \"1800086400:dev-1\",\n"
                      "  \"relay_password\": \"cGFzcw==\",\n  \"relay_expires_at\": \"2027-01-16T08:00:00Z\",\n"
                      "  \"cidr\""),
            std::string::npos)
      << text;
  auto back = LoadState(dir.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // The file an earlier version wrote, byte for byte: it loads, with no credentials.
  const std::string earlier =
      "{\n  \"device_id\": \"dev-1\",\n  \"name\": \"laptop\",\n  \"private_key\": \"cHJpdmF0ZQ==\",\n"
      "  \"public_key\": \"cHVibGlj\",\n  \"virtual_ip\": \"100.64.0.2\",\n"
      "  \"control_url\": \"https://cp.example\",\n  \"setup_key\": \"sk\",\n  \"username\": \"alice\",\n"
      "  \"display_name\": \"爱丽丝\",\n  \"token\": \"tok\",\n  \"relay_url\": \"relay:3478\",\n"
      "  \"cidr\": \"100.64.0.0/10\",\n  \"listen_port\": 41641,\n  \"endpoints\": [\n"
      "    \"192.168.1.10:41641\"\n  ],\n  \"network_id\": \"n1\",\n  \"network_name\": \"Home\",\n"
      "  \"network_role\": \"owner\",\n  \"network_personal\": true,\n  \"use_exit\": \"peer-2\",\n"
      "  \"provide_exit\": true,\n  \"advertise\": [\n    \"10.0.0.0/24\"\n  ],\n  \"magic_dns\": true\n}";
  ASSERT_TRUE(platform::writeFile(StatePath(dir.str()), earlier, 0600));
  auto old = LoadState(dir.str());
  ASSERT_TRUE(old) << old.error().message();
  // fullState has no credentials, so equality also shows that a missing relay_expires_at reads as
  // kZeroTime.
  EXPECT_EQ(*old, fullState());

  // A credential of the wrong shape is a bad file like any other, not a half-read one.
  for (const char* bad : {R"({"relay_expires_at":"soon"})", R"({"relay_password":5})"}) {
    // The first text has the right JSON type but is not a time; the second has a number where a
    // string belongs. Both must fail the whole decode.
    EXPECT_FALSE(decodeStateText(bad)) << bad;
  }
}

// Zero, a missing key and null all end as 51820. Other integers come through unchanged, as -5
// shows, and an unknown key beside the port is ignored.
TEST(State, ListenPortOnLoad) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {R"({"listen_port":0})", 51820},
      {R"({})", 51820},
      {R"({"listen_port":null})", 51820},
      {R"({"listen_port":-5})", -5},
      {R"({"listen_port":7000,"unknown_key":[1,2]})", 7000},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_TRUE(platform::writeFile(StatePath(dir.str()), c.text, 0600));
    auto s = LoadState(dir.str());
    ASSERT_TRUE(s) << c.text << ": " << s.error().message();
    EXPECT_EQ(s->ListenPort, c.want) << c.text;
  }
}

TEST(State, BadFilesAreErrors) {
  // In order: nothing at all, a text cut off inside a key, no JSON, JSON whose top level is not an
  // object, then values of the wrong type. 1.5 is not whole, and 99999999999 is above 2147483647,
  // the largest 32-bit int. The last one starts with bytes that are not valid UTF-8.
  const char* cases[] = {
      "",
      "{\"device_id\": \"d\", \"private_",
      "not json at all",
      "[]",
      "\"a string\"",
      R"({"listen_port":"51820"})",
      R"({"listen_port":1.5})",
      R"({"listen_port":99999999999})",
      R"({"private_key":42})",
      R"({"endpoints":"1.2.3.4:1"})",
      R"({"endpoints":[1]})",
      R"({"magic_dns":"yes"})",
      "\xff\xfe{}",
  };
  for (const char* text : cases) {
    ScratchDir dir;
    ASSERT_TRUE(platform::writeFile(StatePath(dir.str()), text, 0600));
    auto s = LoadState(dir.str());
    EXPECT_FALSE(s) << "accepted: " << text;
  }
  ScratchDir empty;
  EXPECT_FALSE(LoadState(empty.str()));  // no file at all
}

// Whatever stands in place of the state file reads as "no state", at once and without a crash.
TEST(State, OddFilesReadAsNoState) {
  {
    ScratchDir dir;
    // Valid JSON, but far larger than any real state.
    std::string big = R"({"name":")" + std::string(2u << 20, 'n') + R"("})";
    // The name alone is 2,097,152 bytes, twice the 1 MiB limit, so size is the only ground for
    // refusing it.
    ASSERT_TRUE(platform::writeFile(StatePath(dir.str()), big, 0600));
    EXPECT_FALSE(LoadState(dir.str()));
  }
#ifndef _WIN32
  {
    ScratchDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, so a regression here
    // shows as a hanging test, not as a failed expectation.
    ASSERT_EQ(::mkfifo(StatePath(dir.str()).c_str(), 0600), 0);
    EXPECT_FALSE(LoadState(dir.str()));  // would wait forever for a writer
  }
  {
    ScratchDir dir;
    ASSERT_TRUE(platform::writeFile(StatePath(dir.str()), "{}", 0600));
    // Growing the file this way leaves a hole, so 64 GiB of length takes hardly any disk space
    // where sparse files are supported. The ll suffix keeps the shift from overflowing int.
    ASSERT_EQ(::truncate(StatePath(dir.str()).c_str(), 64ll << 30), 0);
    EXPECT_FALSE(LoadState(dir.str()));
  }
  {
    ScratchDir dir;
    // The device never reaches an end but reports a size of 0, so a size check alone would let it
    // through; the type of the link's target has to count.
    ASSERT_EQ(::symlink("/dev/zero", StatePath(dir.str()).c_str()), 0);
    EXPECT_FALSE(LoadState(dir.str()));
  }
#endif
}

TEST(State, SaveCreatesMissingFoldersWithPrivateBits) {
  ScratchDir root;
  // Three levels are missing, so creating just the last folder would not be enough.
  const std::string dir = root.file("a/b/korvane");
  LocalState s = fullState();
  ASSERT_TRUE(SaveState(dir, s));
  EXPECT_TRUE(LoadState(dir));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. Neither 0700 nor 0600 grants group or others anything, so a
  // usual umask such as 022 does not change the result.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(StatePath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // No temporary file is left beside the state file.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(State, FolderFailureWritesNothing) {
  ScratchDir root;
  // A regular file stands where a parent folder is needed. That fails even for root, which a
  // folder without write permission would not.
  ASSERT_TRUE(platform::writeFile(root.file("blocker"), "x", 0600));
  LocalState s = fullState();
  auto st = SaveState(root.file("blocker/sub"), s);
  EXPECT_FALSE(st);
  EXPECT_EQ(readAll(root.file("blocker")), "x");
}

#ifndef _WIN32
// A write that fails part way (here: a file size limit, like a full disk) must leave the
// previous identity readable.
TEST(State, FailedWriteKeepsTheOldFile) {
  ScratchDir dir;
  LocalState old = fullState();
  old.Advertise.clear();
  ASSERT_TRUE(SaveState(dir.str(), old));
  const std::string before = readAll(StatePath(dir.str()));

  LocalState bigger = fullState();
  // Each entry takes 23 bytes in the file (indent, quotes, 15 characters, comma, line feed), so
  // 200 of them add about 4,600 bytes, far beyond the 16 allowed below.
  bigger.Advertise.assign(200, "10.200.200.0/24");

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write over the limit returns an
  // error that SaveState can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  lim.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The result is kept and checked only after the limit and the handler are back. An ASSERT placed
  // earlier would leave the test function and let the following tests run under the limit.
  auto st = SaveState(dir.str(), bigger);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(readAll(StatePath(dir.str())), before);
  auto back = LoadState(dir.str());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->PrivateKey, old.PrivateKey);
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.str())) ++n;
  EXPECT_EQ(n, 1u) << "temporary file left behind";
}
#endif

TEST(State, DefaultStateDirRules) {
  ScratchDir root;
  {
    // The leading space, the trailing slash and the missing folder show that the value is neither
    // trimmed nor tidied nor checked for existence.
    ScopedEnv a("KORVANE_STATE_DIR", " " + root.file("not/yet") + "/");
    ScopedEnv b("LOCALAPPDATA", "/ignored");
    EXPECT_EQ(DefaultStateDir(), " " + root.file("not/yet") + "/");  // as given
  }
  {
    ScopedEnv a("KORVANE_STATE_DIR", root.file("fresh"));
    const std::string dir = DefaultStateDir();
    LocalState s;
    ASSERT_TRUE(SaveState(dir, s));
    EXPECT_TRUE(platform::fileExists(StatePath(root.file("fresh"))));
  }
  {
    // An empty variable counts as unset, so the choice moves on to LOCALAPPDATA.
    ScopedEnv a("KORVANE_STATE_DIR", "");
    ScopedEnv b("LOCALAPPDATA", root.str());
    EXPECT_EQ(DefaultStateDir(), platform::joinPath(root.str(), "korvane"));
  }
  {
    ScopedEnv a("KORVANE_STATE_DIR", std::nullopt);
    ScopedEnv b("LOCALAPPDATA", std::nullopt);
    ScopedEnv c("HOME", root.str());
#ifndef _WIN32
    EXPECT_EQ(DefaultStateDir(), platform::joinPath(root.str(), ".korvane"));
#endif
  }
  // Joining also tidies the path: "." goes, and "y" is cancelled by "..", leaving /x/z. The
  // expected side uses joinPath too, so the separator fits the platform.
  EXPECT_EQ(StatePath("/x/./y/../z"), platform::joinPath("/x/z", "state.json"));
}

TEST(State, EnvListenPort) {
  struct Case {
    std::optional<std::string> value;
    // Spaces on either side, words, zero, negatives and a number too large for int give the
    // default. A leading plus is accepted, and 65536 is returned as it stands.
    int want;
  } cases[] = {{std::nullopt, 51820}, {"", 51820},      {"0", 51820},        {"-1", 51820},
               {"word", 51820},       {" 7000", 51820}, {"7000 ", 51820},    {"65536", 65536},
               {"+7000", 7000},       {"7000", 7000},   {"99999999999", 51820}};
  for (const auto& c : cases) {
    ScopedEnv e("KORVANE_LISTEN_PORT", c.value);
    EXPECT_EQ(EnvListenPort(), c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace korvane::client
