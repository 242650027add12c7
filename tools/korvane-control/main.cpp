// korvane-control: a control plane for development and tests. It keeps accounts, networks,
// invite codes and devices in an SQLite file and answers the client's calls over HTTP, or
// HTTPS when given a certificate and key. Stops cleanly on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/text.h"
#include "platform/system.h"
#include "relay.h"
#include "server.h"
#include "service.h"

namespace {

// Printed by --help to standard output and by usage() to standard error. The address and database
// defaults it names are written out again in main and addAccount, so changing a default means
// changing this text too.
constexpr const char* kUsage =
    "usage: korvane-control add-account [--db FILE] [--password-iterations N] USER  (password on stdin)\n"
    "       korvane-control [--listen HOST:PORT] [--db FILE] [--cert FILE --key FILE]\n"
    "                       [--password-iterations N] [--relay TEXT [--relay-secret-file FILE]]\n"
    "                       [--fault-file FILE] [--quiet]\n"
    "  --listen   address to serve on (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --db       SQLite database file, made when missing (default korvane-control.db)\n"
    "  --cert     PEM certificate chain; with --key, serve HTTPS\n"
    "  --key      PEM private key of the certificate\n"
    "  --password-iterations  PBKDF2-SHA256 rounds for new password hashes (default 600000)\n"
    "  --relay    relay address announced to clients (default none); with a secret, a turn: URL\n"
    "             such as turn:10.76.0.1:3478\n"
    "  --relay-secret-file  file holding the secret shared with the relay (coturn's\n"
    "             static-auth-secret); without it the secret is taken from KORVANE_RELAY_SECRET.\n"
    "             With a secret every answer carries relay credentials for the device, valid\n"
    "             24 hours. The secret itself is never taken on the command line, where other\n"
    "             users could read it\n"
    "  --fault-file  for client fault tests: read before every call; \"garbage\" answers 200 with\n"
    "             a body that is not JSON, \"slow N\" answers after N seconds, \"status N\" answers N\n"
    "  --quiet    no line per request on standard error\n";

// Returns 2 so that a caller can report the problem and leave with one `return usage(...)`. Status
// 2 thus marks bad arguments or input, while 1 marks a service or server that failed to open,
// start or add the account.
int usage(const std::string& problem) {
  std::fprintf(stderr, "korvane-control: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// korvane-control add-account [--db FILE] [--password-iterations N] USER: the password is read
// from the first line of standard input, so it never shows in a process list.
int addAccount(int argc, char** argv) {
  using namespace korvane;
  control::ServiceOptions service;
  service.databasePath = "korvane-control.db";
  std::string user;
  for (int i = 2; i < argc; ++i) {
    std::string flag = argv[i];
    // A flag with nothing after it fails this test and falls through to the last branch, so a
    // trailing "--db" is reported as unexpected instead of reading past the arguments.
    if (flag == "--db" && i + 1 < argc) {
      service.databasePath = argv[++i];
    } else if (flag == "--password-iterations" && i + 1 < argc) {
      auto n = parseInt(argv[++i]);
      // The upper bound also keeps the cast to int exact, since 100000000 fits in 32 bits.
      if (!n || *n < 1 || *n > 100'000'000) return usage("--password-iterations wants a number from 1 to 100000000");
      service.passwordIterations = static_cast<int>(*n);
    } else if (user.empty() && !flag.starts_with("--")) {
      // Takes one name: in "add-account alice bob", alice lands here and bob reaches the error
      // below. Words starting with "--" are kept out, so a mistyped flag does not become an
      // account.
      user = flag;
    } else {
      return usage("add-account: unexpected " + flag);
    }
  }
  if (user.empty()) return usage("add-account needs a user name");
  std::string password;
  // Read before the database is opened, so input that ends at once stops the command without
  // touching the database file.
  if (!std::getline(std::cin, password)) return usage("add-account reads the password from standard input");
  // getline drops the "\n" but keeps the "\r" of a CRLF line; without this, "pw\r\n" would give
  // the account a password other than "pw".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto svc = control::Service::open(service);
  if (!svc) {
    std::fprintf(stderr, "korvane-control: %s\n", svc.error().message().c_str());
    return 1;
  }
  if (Status st = (*svc)->addAccount(user, password); !st) {
    std::fprintf(stderr, "korvane-control: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("korvane-control: account %s added\n", user.c_str());
  return 0;
}

int main(int argc, char** argv) {
  using namespace korvane;
  if (argc > 1 && std::string(argv[1]) == "add-account") return addAccount(argc, argv);
  control::ServiceOptions service;
  service.databasePath = "korvane-control.db";
  control::ServerOptions server;
  server.logRequests = true;
  std::string listen = "127.0.0.1:8080";
  std::string relaySecretFile;

  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Has to come before the line that fetches a value, or --quiet would swallow the argument
    // after it.
    if (flag == "--quiet") {
      server.logRequests = false;
      continue;
    }
    // Refused before a value is fetched, and the message does not repeat what was typed. The "="
    // in the prefix keeps --relay-secret-file from matching.
    if (flag == "--relay-secret" || flag.starts_with("--relay-secret=")) {
      return usage("the relay secret is never taken on the command line, where other users see it: use "
                   "--relay-secret-file FILE or " + std::string(control::kRelaySecretEnv));
    }
    // Flags from here on take one value each. This test precedes the name checks, so an unknown
    // flag in last place is reported as lacking a value. When a flag is repeated, its last value
    // wins.
    if (i + 1 >= argc) return usage(flag + " needs a value");
    std::string value = argv[++i];
    if (flag == "--listen") {
      listen = value;
    } else if (flag == "--db") {
      service.databasePath = value;
    } else if (flag == "--cert") {
      server.certFile = value;
    } else if (flag == "--key") {
      server.keyFile = value;
    } else if (flag == "--fault-file") {
      server.faultFile = value;
    } else if (flag == "--relay") {
      service.relay = value;
    } else if (flag == "--relay-secret-file") {
      relaySecretFile = value;
    } else if (flag == "--password-iterations") {
      auto n = parseInt(value);
      if (!n || *n < 1 || *n > 100'000'000) return usage("--password-iterations wants a number from 1 to 100000000");
      service.passwordIterations = static_cast<int>(*n);
    } else {
      return usage("unknown flag " + flag);
    }
  }
  auto address = control::splitListenAddress(listen);
  if (!address) return usage(address.error().message());
  auto secret = control::loadRelaySecret(relaySecretFile, platform::envOrEmpty(control::kRelaySecretEnv));
  if (!secret) return usage(secret.error().message());
  service.relaySecret = std::move(*secret);
  server.host = address->first;
  server.port = address->second;

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stopSignals;
  // The same set serves the mask and sigwait, which needs its signals blocked. A signal that
  // arrives during start-up stays pending and is picked up once sigwait is reached.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // By default, writing to a connection the client has closed would kill the process; with the
  // signal ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  auto svc = control::Service::open(service);
  if (!svc) {
    std::fprintf(stderr, "korvane-control: %s\n", svc.error().message().c_str());
    return 1;
  }
  // Declared after svc, so it is destroyed first, while the service it was built on still exists.
  control::Server http(**svc, server);
  auto port = http.start();
  if (!port) {
    std::fprintf(stderr, "korvane-control: %s\n", port.error().message().c_str());
    return 1;
  }
  bool loopback = server.host == "127.0.0.1" || server.host == "::1" || server.host == "localhost" ||
                  server.host.rfind("127.", 0) == 0;
  if (server.certFile.empty() && !loopback) {
    std::fprintf(stderr,
                 "korvane-control: warning: plain HTTP on %s carries passwords and tokens unencrypted; "
                 "give --cert and --key outside a test network\n",
                 server.host.c_str());
  }
  if (!service.relay.empty()) {
    std::string how = "announced without credentials (no relay secret given)";
    if (!service.relaySecret.empty()) {
      // loadRelaySecret fails on a named file without a secret rather than turning to the
      // environment, so the file name alone tells where the secret came from. Only that source is
      // printed.
      how = "credentials made from the secret in " +
            (relaySecretFile.empty() ? std::string(control::kRelaySecretEnv) : relaySecretFile);
    }
    std::printf("korvane-control: relay %s, %s\n", service.relay.c_str(), how.c_str());
  }
  std::printf("korvane-control: serving %s (database %s)\n", http.url().c_str(), service.databasePath.c_str());
  // Output to a pipe or file is buffered, and main now waits in sigwait; without the flush, a
  // script waiting for the address could see nothing until the program ends.
  std::fflush(stdout);

  int sig = 0;
  // The signal is received here in ordinary code, not in a handler, so stop() and printf are not
  // bound by the limits on signal handlers.
  sigwait(&stopSignals, &sig);
  http.stop();
  std::printf("korvane-control: stopped by signal %d\n", sig);
  return 0;
}
