// The Linux program, run for real: its log, its one-instance rule, its panel address and how it
// ends on a signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvane/options.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"

namespace korvane::cmd {
namespace {

// A started program with its standard output read line by line.
class Program {
 public:
  // The child gets the pipe as its standard output and a data folder of its own.
  // KORVANE_CONTROL_URL is removed so the caller's environment can't change the run. The parent
  // must close its copy of the write end, or line() would never see the end of output.
  Program(const std::string& dir, std::vector<std::string> args) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("KORVANE_STATE_DIR", dir.c_str(), 1);
      ::unsetenv("KORVANE_CONTROL_URL");
      // The pointers lead into args, which stays alive until execv replaces the process; execv
      // needs the closing null.
      std::vector<char*> argv{const_cast<char*>(KORVANE_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KORVANE_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  // A status below 0 means wait() has not collected the child, as when an assertion ends a test
  // early. A collected pid is not signalled, since the system may have reused it.
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  // The next line of standard output ("" at its end).
  std::string line() {
    // Reading one byte at a time leaves whatever follows the newline in the pipe for the next
    // call.
    std::string s;
    char c;
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') return s;
      s += c;
    }
    return s;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, waiting up to `limit`; -1 when it is still running then.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137 and can't pass
        // for a clean exit 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
};

// Takes everything from the scheme to the end of the line, which works because both start-up
// messages end with the address.
std::string addressIn(const std::string& line) {
  const auto at = line.find("http://");
  return at == std::string::npos ? "" : line.substr(at);
}

// A missing file gives -1, which equals no permission value, so the comparison fails.
int mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(Korvane, ServesThePanelAndKeepsOneInstance) {
  platform::testing::TempDir dir;
  Program first(dir.str(), {"--memory-tunnel"});
  // The program prints this line after it has begun serving and tried to publish the address, so
  // reading it also tells the test when to go on.
  const std::string address = addressIn(first.line());
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  ASSERT_TRUE(address.ends_with("/")) << address;

  // The page answers at the printed address.
  const auto hostEnd = address.find('/', 7);
  httplib::Client c(address.substr(0, hostEnd));
  auto page = c.Get(address.substr(hostEnd));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Tessaly</title>"), std::string::npos);
  auto status = c.Get(address.substr(hostEnd) + "api/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"phase\":\"未连接\""), std::string::npos);

  EXPECT_EQ(mode(dir.file("gui.log")), 0600);
  EXPECT_EQ(mode(dir.file("panel.addr")), 0600);

  // A second start names the first one's panel and ends.
  Program second(dir.str(), {});
  // The second start needs no --memory-tunnel: it finds the lock held and returns before any
  // tunnel or controller is made.
  EXPECT_EQ(addressIn(second.line()), address);
  EXPECT_EQ(second.wait(), 0);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  // The address file is removed before the process ends, so no polling is needed after wait().
  EXPECT_FALSE(platform::fileExists(dir.file("panel.addr")));
  auto log = platform::readFile(dir.file("gui.log"));
  ASSERT_TRUE(log.has_value());
  std::size_t banners = 0;
  for (std::size_t at = 0; (at = log->find("Korvane GUI 0.7.0 starting", at)) != std::string::npos; ++at) ++banners;
  // Two banners, because a start logs its banner before it tries the lock and the log is appended
  // to.
  EXPECT_EQ(banners, 2u);
  EXPECT_EQ(log->find(address.substr(address.find("/ui/"))), std::string::npos) << "the token is not logged";
  EXPECT_NE(log->find("stopping on SIGTERM"), std::string::npos);
}

TEST(Korvane, InterruptEndsItWhileAnEventStreamIsOpen) {
  platform::testing::TempDir dir;
  Program p(dir.str(), {"--memory-tunnel"});
  const std::string address = addressIn(p.line());
  ASSERT_FALSE(address.empty());
  const auto hostEnd = address.find('/', 7);
  std::atomic<bool> gotEvent{false};
  std::thread reader([&] {
    httplib::Client c(address.substr(0, hostEnd));
    // Longer than the waits below, so a quiet stream is not ended by the client's own timeout.
    c.set_read_timeout(std::chrono::seconds(60));
    c.Get(address.substr(hostEnd) + "api/events", [&](const char*, std::size_t) {
      gotEvent = true;
      return true;
    });
  });
  // The signal must come after the first event, or the exit would be tested without an open
  // stream.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gotEvent && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(gotEvent);
  const auto start = std::chrono::steady_clock::now();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  // Shutdown waits up to 2 seconds for requests and up to 2 more for the heartbeat, so 10 leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the stream held the exit";
  reader.join();
}

TEST(Korvane, Options) {
  auto plain = parseOptions({}, "");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->open);
  EXPECT_EQ(plain->controlURL, "");

  auto flags = parseOptions({"--open", "--control-url", "http://127.0.0.1:8080/", "--memory-tunnel"}, "https://env.test");
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->open);
  EXPECT_TRUE(flags->memoryTunnel);
  EXPECT_EQ(flags->controlURL, "http://127.0.0.1:8080");

  auto env = parseOptions({}, " https://env.test/ ");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->controlURL, "https://env.test");
  auto badEnv = parseOptions({}, "ftp://env.test");
  ASSERT_TRUE(badEnv.has_value());
  EXPECT_EQ(badEnv->controlURL, "") << "an unusable address in the environment is passed over";

  EXPECT_FALSE(parseOptions({"--control-url", "ftp://x"}, "").has_value());
  EXPECT_FALSE(parseOptions({"--control-url="}, "").has_value());
  // With no value after it, the flag falls through to the unknown-argument error.
  EXPECT_FALSE(parseOptions({"--control-url"}, "").has_value());
  EXPECT_FALSE(parseOptions({"--bogus"}, "").has_value());
}

}  // namespace
}  // namespace korvane::cmd
