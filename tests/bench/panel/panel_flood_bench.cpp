// What a hostile local program can make the real korvane program's panel cost: its peak
// resident memory (VmHWM) before and after 400 MiB of header lines with a wrong Host over four
// connections while 1,000 more connections each hold half a request head, and how long the
// user's own status request takes meanwhile against the same request on the quiet panel (the
// rival measured in the same run). Prints figures, never fails on a time or a size.
// Run: build/release/tests/bench/panel/panel_flood_bench build/release/src/cmd/korvane/korvane
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_time.h"
#include "platform/socket_owner.h"
#include "platform/tcp.h"

extern char** environ;

namespace {

using namespace korvane;
using bench::wallMs;

long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double statusMs(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(60));
  const double t = wallMs();
  auto r = c.Get(path);
  return r && r->status == 200 ? wallMs() - t : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: panel_flood_bench <korvane program>\n");
    return 2;
  }
  platform::raiseOpenFileLimit();
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-flood-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string stateDir = "KORVANE_STATE_DIR=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(stateDir.c_str()));
  env.push_back(nullptr);
  char* args[] = {argv[1], const_cast<char*>("--memory-tunnel"), const_cast<char*>("--control-url"),
                  const_cast<char*>("http://127.0.0.1:9"), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[1], &actions, nullptr, args, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  ::close(out[1]);
  std::string line;
  for (char ch; ::read(out[0], &ch, 1) == 1 && ch != '\n';) line += ch;
  const auto at = line.find("http://127.0.0.1:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "no panel address from the program: %s\n", line.c_str());
    ::kill(pid, SIGTERM);
    return 1;
  }
  const std::string url = line.substr(at);
  const int port = std::stoi(url.substr(17));
  const std::string path = url.substr(url.find('/', 17)) + "api/status";

  std::vector<double> quiet;
  for (int i = 0; i < 20; ++i) quiet.push_back(statusMs(port, path));
  const long before = peakKiB(pid);

  std::vector<std::unique_ptr<platform::TcpConn>> held;
  for (int i = 0; i < 1000; ++i) {
    auto c = platform::TcpConn::dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
    if (!c) break;
    (void)(*c)->write({reinterpret_cast<const std::uint8_t*>("GET / HTTP/1.1\r\n"), 16});
    held.push_back(std::move(*c));
  }
  std::string lines = "GET / HTTP/1.1\r\nHost: attacker.example\r\n";
  while (lines.size() < (1 << 20)) lines += "X-Flood: " + std::string(60, 'a') + "\r\n";
  std::vector<std::size_t> sent(4, 0);
  std::vector<std::thread> flooders;
  for (std::size_t f = 0; f < sent.size(); ++f) {
    flooders.emplace_back([&, f] {
      // Each connection the server closes is replaced, until 100 MiB went out from this task.
      while (sent[f] < (100u << 20)) {
        auto c = platform::TcpConn::dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
        if (!c) return;
        (*c)->setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        while (sent[f] < (100u << 20) &&
               (*c)->write({reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()})) {
          sent[f] += lines.size();
        }
        sent[f] += 1;  // a closed connection still counts, so the loop ends
      }
    });
  }
  std::vector<double> loaded;
  for (int i = 0; i < 20; ++i) loaded.push_back(statusMs(port, path));
  for (auto& t : flooders) t.join();
  const long after = peakKiB(pid);
  std::size_t total = 0;
  for (auto s : sent) total += s;
  std::sort(quiet.begin(), quiet.end());
  std::sort(loaded.begin(), loaded.end());
  std::printf("panel under a header flood (%zu MiB offered on 4 connections) with %zu held half heads\n",
              total >> 20, held.size());
  std::printf("  program peak memory  before %6.1f MB  after %6.1f MB (goal: under 64 MB)\n", before / 1024.0,
              after / 1024.0);
  std::printf("  GET api/status  quiet p50 %8.3f ms   under load p50 %8.3f ms  max %8.3f ms (-1: failed)\n",
              quiet[quiet.size() / 2], loaded[loaded.size() / 2], loaded.back());
  held.clear();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
