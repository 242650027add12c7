#include "platform/system.h"

#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/linux/env_lock.h"
#include "platform/linux/errno_text.h"

namespace korvane::platform {

namespace linux_detail {

// Every access of ours goes through this lock so that tests and start-up code may change
// variables while tasks read them or start processes.
std::shared_mutex& environmentMutex() {
  static std::shared_mutex mu;
  return mu;
}

}  // namespace linux_detail

namespace {

std::shared_mutex& envMutex() { return linux_detail::environmentMutex(); }

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::shared_lock lock(envMutex());
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string envOrEmpty(const std::string& name) { return getEnv(name).value_or(""); }

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::unique_lock lock(envMutex());
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) {
    return err(linux_detail::errnoError("gethostname", "", errno));
  }
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

Result<std::string> homeDir() {
  if (auto home = getEnv("HOME"); home && !home->empty()) return *home;

  // No HOME (a service or a stripped environment): fall back to the password database.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return err(linux_detail::errnoError("user home folder", "", rc));
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return err("user home folder: $HOME is not defined and the user has no home entry");
    }
    return std::string(found->pw_dir);
  }
}

Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for large requests or on a signal.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(linux_detail::errnoError("getrandom", "", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The dynamic loader never looks in the current folder unless told to by the environment of a
// program started by its owner.
Status hardenLibrarySearch() { return {}; }

}  // namespace korvane::platform
