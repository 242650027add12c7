// The client against korvane-control over HTTPS: a certificate from a private CA is refused
// until that CA is named in KORVANE_CA_FILE, and even then only for the host it was made for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/text.h"
#include "client/test_support.h"
#include "control_fixture.h"

namespace korvane::control {
namespace {

using client::testing::ScopedEnv;

// A CA, a certificate for 127.0.0.1 and one for another host, all made by the openssl tool.
class Certificates {
 public:
  // Stops at the first command that fails and leaves ok_ false, which the tests check before
  // starting a server. Both leaves are signed by the same CA and differ in the host names they
  // carry. The directory is held by reference and must outlive this object.
  explicit Certificates(const platform::testing::TempDir& dir) : dir_(dir) {
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
              "-subj /CN=korvane-test-ca -keyout " + q("ca.key") + " -out " + q("ca.pem")) &&
          leaf("local", "subjectAltName=IP:127.0.0.1,DNS:localhost") &&
          leaf("other", "subjectAltName=DNS:other.example");
  }
  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  // Quoted for the shell, so a directory with spaces still works.
  std::string q(const std::string& name) const { return "'" + dir_.file(name) + "'"; }
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  bool leaf(const std::string& name, const std::string& san) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_.file(name + ".ext")) << san << "\n";
    // First a key and a signing request, then the CA signs it, with the host names taken from the
    // extension file.
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
               " -keyout " + q(name + ".key") + " -out " + q(name + ".csr")) &&
           run("openssl x509 -req -days 2 -in " + q(name + ".csr") + " -CA " + q("ca.pem") + " -CAkey " +
               q("ca.key") + " -CAcreateserial -extfile " + q(name + ".ext") + " -out " + q(name + ".pem"));
  }

  const platform::testing::TempDir& dir_;
  bool ok_ = false;
};

class ControlTlsTest : public testing::ControlFixture {
 protected:
  // Empty so that the fixture's own SetUp does not run; each test starts the server through
  // serve() with the certificate it needs.
  void SetUp() override {}

  void serve(const std::string& leaf) {
    ServerOptions o;
    o.certFile = certs_.file(leaf + ".pem");
    o.keyFile = certs_.file(leaf + ".key");
    startControl(o);
  }

  Result<types::RegisterResponse> signUp() {
    return api().Register(signIn("alice", "pw", "laptop", keys().PublicKey, true));
  }

  // Made afresh for each test. dir_ belongs to the base class, so it exists before this member and
  // outlives it.
  Certificates certs_{dir_};
};

TEST_F(ControlTlsTest, PrivateCaIsTrustedOnlyWhenNamed) {
  ASSERT_TRUE(certs_.ok()) << "the openssl tool could not make the test certificates";
  serve("local");
  // rfind from position 0 is a prefix test; it makes sure the server really speaks HTTPS before
  // refusals are judged.
  ASSERT_EQ(server_->url().rfind("https://127.0.0.1:", 0), 0u);

  {
    // The same server is tried three times, and only the client's environment changes, so a
    // different outcome comes from that setting.
    ScopedEnv none("KORVANE_CA_FILE", std::nullopt);
    auto refused = signUp();
    ASSERT_FALSE(refused.has_value()) << "a certificate of an unknown CA was accepted";
    EXPECT_EQ(app::humanize(refused.error()), "连不上控制面。请检查地址和网络后再试。") << refused.error().message();
  }
  {
    ScopedEnv missing("KORVANE_CA_FILE", certs_.file("no-such-ca.pem"));
    auto refused = signUp();
    ASSERT_FALSE(refused.has_value()) << "a missing CA file must not turn verification off";
    // The error must name the variable, so this refusal is told apart from an ordinary untrusted
    // certificate.
    EXPECT_NE(refused.error().message().find("KORVANE_CA_FILE"), std::string::npos) << refused.error().message();
  }
  {
    ScopedEnv ca("KORVANE_CA_FILE", certs_.file("ca.pem"));
    auto accepted = signUp();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    EXPECT_FALSE(accepted->Token.empty());
  }
}

TEST_F(ControlTlsTest, CertificateForAnotherHostIsRefusedEvenFromTheNamedCa) {
  ASSERT_TRUE(certs_.ok()) << "the openssl tool could not make the test certificates";
  // This leaf comes from the CA named below, so the host name is the only thing left to refuse it
  // for.
  serve("other");
  ScopedEnv ca("KORVANE_CA_FILE", certs_.file("ca.pem"));
  auto refused = signUp();
  ASSERT_FALSE(refused.has_value()) << "a certificate for other.example was accepted for 127.0.0.1";
  EXPECT_EQ(app::humanize(refused.error()), "连不上控制面。请检查地址和网络后再试。") << refused.error().message();
}

}  // namespace
}  // namespace korvane::control
