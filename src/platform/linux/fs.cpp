#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/linux/errno_text.h"
#include "platform/path_rules.h"

namespace korvane::platform {

using linux_detail::errnoError;

namespace {

constexpr mode_t kModeMask = 07777;

// Closes on every way out; close errors matter only where data was written and are checked
// there explicitly.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, which must close it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int openRetry(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status closeChecked(Fd& fd, const std::string& path) {
  // Some file systems (NFS) report a failed write only at close; on Linux the descriptor is
  // gone even when close fails, so it is never retried.
  if (::close(fd.release()) != 0 && errno != EINTR) return err(errnoError("close", path, errno));
  return {};
}

}  // namespace

// Linux paths have no volume; only '/' separates.
const char path_detail::kSeparator = '/';
std::size_t path_detail::volumeLength(std::string_view) { return 0; }

Result<std::string> readFile(const std::string& path, std::size_t maxSize) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; regular files ignore it.
  Fd fd(openRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return err(errnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(errnoError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return err(errnoError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return err(Error("read " + path + ": not a regular file", EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > maxSize) return err(errnoError("read", path, EFBIG));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errnoError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > maxSize - out.size()) return err(errnoError("read", path, EFBIG));
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Status writeFile(const std::string& path, std::string_view data, int mode) {
  const auto bits = static_cast<mode_t>(mode) & kModeMask;
  // Not O_TRUNC: the bits are fixed first, so a file whose mode cannot be set keeps its content.
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT, bits));
  if (fd.get() < 0) return err(errnoError("open", path, errno));
  // open's mode passes through the umask and is ignored for an existing file; the product
  // asks for exact bits (0600 for secrets) either way.
  if (::fchmod(fd.get(), bits) != 0) return err(errnoError("chmod", path, errno));
  if (::ftruncate(fd.get(), 0) != 0) return err(errnoError("truncate", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  return closeChecked(fd, path);
}

Status writeFileAtomic(const std::string& path, std::string_view data, int mode) {
  const auto bits = static_cast<mode_t>(mode) & kModeMask;
  const std::string dir = dirName(path);
  auto tmpPath = path_detail::tempPathBeside(path);
  if (!tmpPath) return err(tmpPath.error());
  const std::string& tmp = *tmpPath;

  // O_EXCL: never write through a file or link someone else placed under the temporary name.
  Fd fd(openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0) return err(errnoError("open", tmp, errno));

  auto fail = [&](Error e) -> Status {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(tmp.c_str());
    return err(std::move(e));
  };

  if (::fchmod(fd.get(), bits) != 0) return fail(errnoError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), data, tmp); !st) return fail(st.error());
  // The content must be on disk before the rename makes it visible, or a crash could leave an
  // empty or partial file under the real name.
  if (::fsync(fd.get()) != 0) return fail(errnoError("sync", tmp, errno));
  if (auto st = closeChecked(fd, tmp); !st) return fail(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename", path, errno));

  // Make the rename itself durable. Some file systems cannot sync a folder (EINVAL); the new
  // content is already in place then, which is the best they offer.
  Fd dirFd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0) return err(errnoError("open", dir, errno));
  if (::fsync(dirFd.get()) != 0 && errno != EINVAL) return err(errnoError("sync", dir, errno));
  return {};
}

namespace {

Status makeDirsFrom(const std::string& path, mode_t bits) {
  const std::string clean = cleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(errnoError("mkdir", path, ENOTDIR));
  }
  const std::string parent = dirName(clean);
  if (parent != clean) {
    if (auto s = makeDirsFrom(parent, bits); !s) return s;
  }
  if (::mkdir(clean.c_str(), bits) != 0) {
    // Another thread or process may have made it in the meantime.
    int e = errno;
    if (e == EEXIST && isDirectory(clean)) return {};
    return err(errnoError("mkdir", path, e));
  }
  // mkdir's mode passes through the umask; the product asks for exact bits (0700 for the data
  // folder, 0755 for the receive folder).
  if (::chmod(clean.c_str(), bits) != 0) return err(errnoError("chmod", path, errno));
  return {};
}

}  // namespace

Status makeDirs(const std::string& path, int mode) {
  const auto bits = static_cast<mode_t>(mode) & kModeMask;
  const std::string clean = cleanPath(path);
  struct stat st {};
  if (::lstat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder of ours left open (0777) would let others swap the files in it. Only our own
    // folders, and never a shared one with the sticky bit such as /tmp.
    const mode_t have = st.st_mode & kModeMask;
    if ((have & ~bits) != 0 && st.st_uid == ::geteuid() && (have & S_ISVTX) == 0 &&
        ::chmod(clean.c_str(), have & bits) != 0) {
      return err(errnoError("chmod", path, errno));
    }
    return {};
  }
  return makeDirsFrom(clean, bits);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return err(errnoError("remove", path, errno));
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return err(errnoError("rename", from + " " + to, errno));
  }
  return {};
}

bool fileExists(const std::string& path) {
  // lstat: a dangling symbolic link still occupies the name, and writing there would follow it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  Fd fd(openRetry(path.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return err(errnoError("open", path, errno));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return err(errnoError("open", path, errno));
  fd.release();  // owned by the DIR stream now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    // readdir on a stream of our own is thread-safe in glibc.
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) return err(errnoError("readdir", path, e));
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::platform
