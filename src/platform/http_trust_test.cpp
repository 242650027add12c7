/*
 * Runs extraTrust against the real process environment and real files in a temporary folder,
 * covering its three outcomes: success with nothing, an error, and success with the text. The
 * variable is shared by the whole process, so the fixture saves it before each test body and
 * restores it afterwards.
 */
#include "platform/http_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/system.h"
#include "platform/test_temp_dir.h"

namespace korvane::platform {
namespace {

// extraTrust looks only for the BEGIN line and does not decode the body, so a stub body is enough.
constexpr const char* kPem =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class CaFileSetting : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT; a saved nullopt makes the variable unset again.
  void TearDown() override { setEnv(kCaFileVariable, saved_); }
  std::optional<std::string> saved_ = getEnv(kCaFileVariable);
  testing::TempDir dir_;
};

TEST_F(CaFileSetting, UnsetOrEmptyAddsNothing) {
  setEnv(kCaFileVariable, std::nullopt);
  auto none = extraTrust();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  setEnv(kCaFileVariable, "");
  auto empty = extraTrust();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

// A named file that cannot be used is an error, never a quiet fall-back to no extra trust or
// to no checking at all.
TEST_F(CaFileSetting, UnusableFilesAreErrors) {
  // Each temporary stream closes its file at the end of the statement, so the content is written
  // out before extraTrust reads it.
  std::ofstream(dir_.file("empty.pem")).flush();
  std::ofstream(dir_.file("text.pem")) << "just some words\n";
  // The PEM block comes first so that size is the only thing wrong: the 59 characters of kPem plus
  // 1048576 exceed the limit.
  std::ofstream(dir_.file("huge.pem")) << kPem << std::string(kMaxCaFileBytes, 'x');
  struct Case {
    const char* what;
    std::string path;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{{"missing", dir_.file("missing.pem"), ""},
                                         {"a folder", dir_.str(), ""},
                                         {"empty", dir_.file("empty.pem"), "no PEM certificate"},
                                         {"no certificate", dir_.file("text.pem"), "no PEM certificate"},
                                         {"too large", dir_.file("huge.pem"), "larger than 1 MiB"}}) {
    SCOPED_TRACE(c.what);
    setEnv(kCaFileVariable, c.path);
    auto t = extraTrust();
    ASSERT_FALSE(t.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(t.error().message().rfind("tls: cannot use the CA file named by KORVANE_CA_FILE (" + c.path + "): ", 0),
              0u)
        << t.error().message();
    EXPECT_NE(t.error().message().find(c.reason), std::string::npos) << t.error().message();
  }
}

TEST_F(CaFileSetting, ReadsTheNamedFile) {
  // Binary, so Windows writes the text as given rather than with CR LF line ends.
  std::ofstream(dir_.file("ca.pem"), std::ios::binary) << kPem;
  setEnv(kCaFileVariable, dir_.file("ca.pem"));
  auto t = extraTrust();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->has_value());
  // The path comes back as the variable spelled it, not normalized.
  EXPECT_EQ((*t)->path, dir_.file("ca.pem"));
  EXPECT_EQ((*t)->pem, kPem);
}

}  // namespace
}  // namespace korvane::platform
