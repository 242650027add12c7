/*
 * Tests the relay functions first on their own and then through a running control plane. The unit
 * tests compare credentials, expiries, address errors and secret loading with fixed values. The
 * fixture tests register and sync devices against a clock they move by hand, and compare the
 * answers with what relayCredentials gives for the same secret, device and expiry. A last group
 * checks that secrets stay out of the log and that no credentials appear without a secret.
 */
#include "relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "control_fixture.h"
#include "platform/fs.h"

namespace korvane::control {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;

// The fixed passwords below were computed with this secret, so changing it means computing them
// again.
constexpr const char* kSecret = "korvane-dev-secret";

Time at(std::int64_t unixSeconds) { return Time(std::chrono::seconds(unixSeconds)); }
// Undoes at() for whole seconds and rounds fractions down.
std::int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The expected passwords were made once, outside this code, with
//   printf '%s' "<user name>" | openssl dgst -sha1 -hmac korvane-dev-secret -binary | base64
TEST(RelayCredentials, MatchTheSharedSecretFormTheRelayChecks) {
  struct Case {
    std::int64_t expiry;
    const char* username;
    const char* password;
  } cases[] = {
      {1'800'086'400, "1800086400:dev-0123456789abcdef", "f538bh1sikoOZ2Z3LzKD5bHxk7s="},
      {1'800'003'600, "1800003600:dev-0123456789abcdef", "GfqcxTbVVgh2AdLzJzTIYbdqrHs="},
  };
  for (const auto& c : cases) {
    // A fraction of a second in the expiry is cut, as the user name can only say whole ones.
    auto got = relayCredentials(kSecret, "dev-0123456789abcdef", at(c.expiry) + 999ms);
    EXPECT_EQ(got.Username, c.username);
    EXPECT_EQ(got.Password, c.password);
    EXPECT_EQ(got.ExpiresAt, at(c.expiry));
  }
  // Same device and expiry as the first case, so the secret alone accounts for the different
  // password.
  EXPECT_NE(relayCredentials("another secret", "dev-0123456789abcdef", at(1'800'086'400)).Password,
            "f538bh1sikoOZ2Z3LzKD5bHxk7s=");
}

// With a lifetime of a day the step is 3600 s, and 1800000000 is a multiple of it. At 7000 s past
// that point the current step began at 3600 s, so the expiry is 1800003600 + 86400 = 1800090000.
TEST(RelayCredentials, ExpiryStaysWithinAStepAndAlwaysLeavesMostOfTheLifetime) {
  const Duration day = 24h;
  struct Case {
    std::int64_t now;
    std::int64_t expiry;
  } cases[] = {
      {1'800'000'000, 1'800'086'400},         // on a step
      {1'800'000'000 + 3599, 1'800'086'400},  // the same hour: the same credentials
      {1'800'000'000 + 3600, 1'800'090'000},  // the next hour: renewed
      {1'800'000'000 + 7000, 1'800'090'000},
  };
  for (const auto& c : cases) {
    // The half second shows that a time inside a second does not shift the step.
    Time expiry = relayExpiry(at(c.now) + 500ms, day);
    EXPECT_EQ(unixSeconds(expiry), c.expiry) << c.now;
    // The tightest row is 3599 s into the hour, where 86400 - 3599 = 82801 s remain, one second
    // more than 23 hours.
    EXPECT_GT(expiry - at(c.now), 23h) << c.now;
    EXPECT_LE(expiry - at(c.now), day) << c.now;
  }
  // A short lifetime still steps in whole seconds.
  EXPECT_EQ(unixSeconds(relayExpiry(at(1'800'000'000), 60s)), 1'800'000'060);
}

TEST(TurnURL, TheRelayAddressMustBeATurnURL) {
  for (const char* good : {"turn:10.76.0.1:3478", "turn:10.76.0.1", "turn:relay.example.org:3478?transport=tcp",
                           "turns:relay.example.org:5349", "turn:[fd00::1]:3478", "turn:[fd00::1]?transport=udp"}) {
    EXPECT_EQ(checkTurnURL(good), std::nullopt) << good;
  }
  struct Case {
    const char* url;
    const char* why;
  } bad[] = {
      {"", "not a relay address"},
      {"10.76.0.1:3478", "not a relay address"},
      {"stun:10.76.0.1:3478", "not a relay address"},
      {"turn://10.76.0.1:3478", "bad host"},
      {"turn:", "no host"},
      {"turn::3478", "no host"},
      {"turn:10.76.0.1:", "port is empty"},
      {"turn:10.76.0.1:0", "1-65535"},
      {"turn:10.76.0.1:65536", "1-65535"},
      {"turn:10.76.0.1:+80", "1-65535"},
      {"turn:user@10.76.0.1", "bad host"},
      {"turn:10.76.0.1:3478?transport=sctp", "transport=udp or transport=tcp"},
      {"turn:[fd00::1", "closing"},
      {"turn:[]:3478", "IPv6"},
      {"turn:[fd00::1]x", "not a relay address"},
  };
  for (const auto& c : bad) {
    auto why = checkTurnURL(c.url);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(why.has_value()) << c.url;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.url << " -> " << *why;
  }
}

TEST(RelaySecret, FromAFileOrTheEnvironmentNeverEchoed) {
  platform::testing::TempDir dir;
  const std::string secret = "s3cret-0f-the-relay";
  // Writes a file and returns its path, so it can be used inside an argument. It uses EXPECT
  // because ASSERT works only in functions that return nothing.
  auto put = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(platform::writeFile(dir.file(name), text, 0600));
    return dir.file(name);
  };
  // Both sources are filled here, so the result shows which one is preferred.
  auto fromFile = loadRelaySecret(put("secret", secret + "\n"), "from the environment");
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(*fromFile, secret);  // the file wins, its line end dropped
  auto fromEnv = loadRelaySecret("", "  " + secret + " ");
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(*fromEnv, secret);
  auto none = loadRelaySecret("", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // The oversized file holds the 19 bytes of the secret plus 4096 more, 4115 in all and so over
  // the limit. The last row names a directory, which is not a regular file.
  struct Case {
    std::string file;
    const char* why;
  } bad[] = {
      {dir.file("missing"), "relay secret file"},
      {put("blank", " \n\t\n"), "is empty"},
      {put("huge", secret + std::string(kMaxRelaySecretBytes, 'x')), "too large"},
      {dir.str(), "relay secret file"},
  };
  for (const auto& c : bad) {
    // The environment value is a usable secret here, so the failure shows that a bad file does not
    // fall back to it. It also gives the check for a leaked secret something to find.
    auto got = loadRelaySecret(c.file, secret);
    ASSERT_FALSE(got) << c.file;
    EXPECT_TRUE(got.error().contains(c.why)) << got.error().message();
    EXPECT_FALSE(got.error().contains(secret)) << got.error().message();
  }
}

TEST(RelaySecret, AServiceWithASecretWantsATurnAddress) {
  platform::testing::TempDir dir;
  ServiceOptions o;
  o.databasePath = dir.file("control.db");
  o.passwordIterations = testing::kTestIterations;
  o.relaySecret = "s3cret-0f-the-relay";
  // Neither an absent address nor one without the "turn:" scheme may be combined with a secret.
  for (const char* relay : {"", "relay.example:3478"}) {
    o.relay = relay;
    auto s = Service::open(o);
    ASSERT_FALSE(s) << relay;
    EXPECT_TRUE(s.error().contains("relay")) << s.error().message();
    EXPECT_FALSE(s.error().contains(o.relaySecret)) << s.error().message();
  }
  o.relay = "turn:10.76.0.1:3478";
  // The address is now well formed, which leaves the ten-second lifetime as the reason to refuse.
  o.relayCredentialLifetime = 10s;
  EXPECT_FALSE(Service::open(o));
}

// Runs the control plane with a relay, a secret and a clock that stands still until a test moves
// it.
class RelayControlTest : public ControlFixture {
 protected:
  RelayControlTest() {
    // Reads tick_ at each call, so assigning to tick_ moves the time for later requests without a
    // restart.
    clock_ = [this] { return at(1'800'000'000) + std::chrono::seconds(tick_.load()); };
    relay_ = "turn:10.76.0.1:3478";
    relaySecret_ = "s3cret-0f-the-relay";
  }
  // Seconds past 1800000000. Atomic so that a test may change it while another thread reads the
  // clock.
  std::atomic<int> tick_{0};
};

TEST_F(RelayControlTest, EveryAnswerCarriesCredentialsRenewedBeforeTheyRunOut) {
  auto up = mustRegister(signIn("alice", "pw one", "laptop", keys().PublicKey, true));
  EXPECT_EQ(up.Relay, "turn:10.76.0.1:3478");
  ASSERT_TRUE(up.RelayCredentials);
  const types::RelayCredentials first = *up.RelayCredentials;
  EXPECT_EQ(first.Username, "1800086400:" + up.Device.ID);
  EXPECT_EQ(first.ExpiresAt, at(1'800'086'400));
  // Compares the whole record, so user name, password and expiry must all match what the secret
  // yields.
  EXPECT_EQ(first, relayCredentials(relaySecret_, up.Device.ID, at(1'800'086'400)));

  // Heartbeats within the hour get the same credentials, so the client's state stays as saved.
  tick_ = 30 * 60;
  auto beat = mustRegister(sync(up));
  ASSERT_TRUE(beat.RelayCredentials);
  EXPECT_EQ(*beat.RelayCredentials, first);

  // Later ones get new credentials with the expiry moved on, long before the old ones end.
  tick_ = 5 * 3600 + 10;
  auto later = mustRegister(sync(up));
  ASSERT_TRUE(later.RelayCredentials);
  // The clock is 18010 s on, ten seconds into the sixth hour. The step began at 18000 s, so the
  // expiry is 1800000000 + 18000 + 86400 = 1800104400.
  EXPECT_EQ(later.RelayCredentials->ExpiresAt, at(1'800'000'000 + 5 * 3600 + 86'400));
  EXPECT_EQ(*later.RelayCredentials, relayCredentials(relaySecret_, up.Device.ID, later.RelayCredentials->ExpiresAt));
  EXPECT_NE(later.RelayCredentials->Password, first.Password);

  // Each device gets its own: the user name names it.
  auto other = mustRegister(signIn("alice", "pw one", "desktop", keys().PublicKey));
  ASSERT_TRUE(other.RelayCredentials);
  // The clock has not moved since the last sync, so the expiry is the same and only the device
  // part of the name differs.
  EXPECT_EQ(other.RelayCredentials->Username,
            std::to_string(1'800'000'000 + 5 * 3600 + 86'400) + ":" + other.Device.ID);
}

TEST_F(RelayControlTest, TheSecretAndThePasswordsStayOutOfTheLog) {
  // The control plane is stopped and started again so that it runs with request logging on and its
  // standard error captured from the start.
  stopControl();
  ServerOptions logged;
  logged.logRequests = true;
  ::testing::internal::CaptureStderr();
  startControl(logged);
  auto up = api().Register(signIn("bob", "pw two", "laptop", keys().PublicKey, true));
  // A wrong password, so that the log also covers a refused sign-in.
  auto refused = api().Register(signIn("bob", "wrong", "laptop", keys().PublicKey));
  // Stopped before the captured text is taken, so the log is complete. The ASSERT lines come later
  // still, since one that failed earlier would leave the test with standard error still captured.
  stopControl();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(up->RelayCredentials);
  EXPECT_FALSE(refused);
  // Without this, the searches below would also pass on an empty log.
  EXPECT_NE(log.find("register"), std::string::npos) << log;  // the requests were logged
  EXPECT_EQ(log.find(relaySecret_), std::string::npos) << log;
  EXPECT_EQ(log.find(up->RelayCredentials->Password), std::string::npos) << log;
}

// Uses the base fixture directly, so the relay address and secret set by RelayControlTest do not
// apply.
TEST_F(ControlFixture, NoSecretNoCredentials) {
  auto up = mustRegister(signIn("carol", "pw", "laptop", keys().PublicKey, true));
  EXPECT_FALSE(up.RelayCredentials.has_value());
}

}  // namespace
}  // namespace korvane::control
