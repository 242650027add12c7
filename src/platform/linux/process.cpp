#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/failure_text.h"
#include "platform/linux/env_lock.h"
#include "platform/linux/errno_text.h"

extern char** environ;

namespace korvane::platform {

namespace {

using linux_detail::errnoError;
using linux_detail::errnoReason;
using text_detail::quoted;

// The program a bare name stands for, searched along PATH like a shell does, except that
// relative PATH entries ("", ".") are skipped: a program in whatever folder we happen to run in
// must not stand in for a system tool. Unreadable folders on the way are passed over instead of
// ending the search with "permission denied".
std::optional<std::string> lookPath(const std::string& name) {
  std::string path;
  {
    std::shared_lock envLock(linux_detail::environmentMutex());
    const char* v = ::getenv("PATH");
    path = v != nullptr ? v : "/bin:/usr/bin";
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// 1 when `fd` is readable, 0 when the deadline passed first, -1 with errno on failure.
int waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) return -1;
  }
}

// posix_spawn's attribute and file-action objects, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (attrReady) posix_spawnattr_destroy(&attr);
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv) {
  return runProcess(argv, processTimeLimit());
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (argv.empty() || argv[0].empty()) return err("exec: no command");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) {
      return err(Error("exec: " + quoted(program) + ": executable file not found in $PATH", ENOENT));
    }
    program = std::move(*found);
  }

  // Both ends close on exec: a child started at the same time by another thread must not
  // inherit them, or our read would wait for that child too.
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return err(errnoError("pipe", "", errno));
  const int readEnd = fds[0];
  const int writeEnd = fds[1];

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc == 0) {
    setup.actionsReady = true;
    // No input: a tool that asks something must not wait on the program's own terminal.
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copies, so the child keeps exactly these.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, STDERR_FILENO);
  if (rc == 0) {
    rc = posix_spawnattr_init(&setup.attr);
    if (rc == 0) setup.attrReady = true;
  }
  if (rc == 0) {
    // The child starts with default signal handling and nothing blocked, whatever this
    // process set up for itself (an ignored SIGPIPE would otherwise carry over).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // A process group of its own, so that ending it at its time limit ends what it started.
    rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&setup.attr,
                                    POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
  }
  if (rc != 0) {
    ::close(readEnd);
    ::close(writeEnd);
    return err(errnoError("fork/exec", argv[0], rc));
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  {
    std::shared_lock envLock(linux_detail::environmentMutex());
    // glibc reports a failed exec (missing program, no permission) through the return value.
    rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  }
  ::close(writeEnd);
  if (rc != 0) {
    ::close(readEnd);
    return err(errnoError("fork/exec", program, rc));
  }

  ProcessResult result;
  std::array<char, 16 * 1024> buf;
  int readErrno = 0;
  bool timedOut = false;
  for (;;) {
    const int ready = waitReadable(readEnd, deadline);
    if (ready == 0) {
      timedOut = true;
      break;
    }
    if (ready < 0) {
      readErrno = errno;
      break;
    }
    ssize_t n = ::read(readEnd, buf.data(), buf.size());
    if (n > 0) {
      result.output.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErrno = errno;
    break;
  }
  // The output is complete once every writer has closed the pipe, but the child may still run
  // (it closed its output, or handed it on); it gets the rest of its time to end.
  if (!timedOut) {
    // A descriptor that becomes readable when the child ends (Linux 5.3 and later).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      timedOut = waitReadable(pidfd, deadline) == 0;
      ::close(pidfd);
    }
  }
  if (timedOut) ::kill(-pid, SIGKILL);
  ::close(readEnd);

  // Always reaped, even when reading failed, so that no zombie is left behind.
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return err(errnoError("wait", argv[0], errno));
  if (timedOut) {
    return err(Error(argv[0] + ": timeout after " + std::to_string(limit.count()) + "ms; the process was ended",
                     ETIMEDOUT));
  }
  if (readErrno != 0) return err(Error("read output of " + argv[0] + ": " + errnoReason(readErrno), readErrno));

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else {
    // Ended by a signal: there is no exit code to report.
    result.exitCode = -1;
  }
  return result;
}

}  // namespace korvane::platform
