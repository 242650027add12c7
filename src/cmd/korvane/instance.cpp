/*
 * Keeps one instance per folder by an exclusive file lock and lets others find it through an
 * address file. acquire tells apart a lock obtained, an empty optional when the lock is held
 * elsewhere, and an error. The holder publishes its address, and readPublishedAddress polls for
 * it.
 */
#include "cmd/korvane/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"
#include "platform/fs.h"

namespace korvane::cmd {

Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::string& dir) {
  const std::string path = platform::joinPath(dir, kLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err("open " + path + ": " + std::strerror(errno));
  // The lock belongs to the open file and the kernel drops it when the process ends, so a leftover
  // lock file blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
    return err("lock " + path + ": " + std::strerror(e));
  }
  return std::optional<InstanceLock>(InstanceLock(fd, dir));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_), dir_(std::move(other.dir_)) {
  // Otherwise the moved-from object's destructor would close the descriptor and release the lock.
  other.fd_ = -1;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status InstanceLock::publishAddress(const std::string& address) const {
  return platform::writeFileAtomic(platform::joinPath(dir_, kAddressFile), address + "\n", 0600);
}

void InstanceLock::withdrawAddress() const { (void)platform::removeFile(platform::joinPath(dir_, kAddressFile)); }

Result<std::string> readPublishedAddress(const std::string& dir, std::chrono::milliseconds limit) {
  const std::string path = platform::joinPath(dir, kAddressFile);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Only a regular file of our own that nobody else can read is trusted.
    struct stat st {};
    // lstat makes a symbolic link fail the regular-file test.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0 && st.st_size < 4096) {
      auto text = platform::readFile(path);
      if (text) {
        std::string address(trimSpace(*text));
        // A blank file counts as not yet published.
        if (!address.empty()) return address;
      }
    }
    // Checked after the attempt, so a zero limit still reads once; 500 ms gives attempts near 0,
    // 200, 400 and 600 ms.
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return err("the running client has not published its panel address in " + path);
}

}  // namespace korvane::cmd
