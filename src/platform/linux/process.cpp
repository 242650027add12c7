#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "platform/linux/env_lock.h"
#include "platform/linux/errno_text.h"

extern char** environ;

namespace korvane::platform {

namespace {

using linux_detail::errnoError;
using linux_detail::errnoReason;

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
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
  if (argv.empty() || argv[0].empty()) return err("exec: no command");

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
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  }
  ::close(writeEnd);
  if (rc != 0) {
    ::close(readEnd);
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return err(Error("exec: " + quoted(argv[0]) + ": executable file not found in $PATH", rc));
    }
    return err(errnoError("fork/exec", argv[0], rc));
  }

  ProcessResult result;
  std::array<char, 16 * 1024> buf;
  int readErrno = 0;
  for (;;) {
    ssize_t n = ::read(readEnd, buf.data(), buf.size());
    if (n > 0) {
      result.output.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErrno = errno;
    break;
  }
  ::close(readEnd);

  // Always reaped, even when reading failed, so that no zombie is left behind.
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return err(errnoError("wait", argv[0], errno));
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
