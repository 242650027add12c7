#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/errno_text.h"
#include "platform/linux/file_fd.h"

namespace korvane::platform {

namespace {

using linux_detail::errnoError;

class LinuxFile final : public File {
 public:
  LinuxFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxFile() override { (void)close(); }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return err(errnoError("read", path_, errno));
    }
  }

  Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(errnoError("write", path_, errno));
      }
      data = data.subspan(static_cast<std::size_t>(n));
      written_ += n;
    }
    return {};
  }

  void writeBack() override {
    // The range started last time must be on disk before the next one starts: what is dirty
    // stays at most two ranges, and the disk works while the caller fills the next one.
    if (startedLen_ > 0) {
      (void)::sync_file_range(fd_, startedAt_, startedLen_,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    startedAt_ += startedLen_;
    startedLen_ = written_ - startedAt_;
    if (startedLen_ > 0) (void)::sync_file_range(fd_, startedAt_, startedLen_, SYNC_FILE_RANGE_WRITE);
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return err(errnoError("sync", path_, errno));
    return {};
  }

  int descriptor() const { return fd_; }

  Status close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return err(errnoError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
  // Bytes written, and the range the last writeBack() started.
  off_t written_ = 0;
  off_t startedAt_ = 0;
  off_t startedLen_ = 0;
};

}  // namespace

int linux_detail::fileDescriptor(File& file) {
  auto* own = dynamic_cast<LinuxFile*>(&file);
  return own ? own->descriptor() : -1;
}

Result<std::unique_ptr<File>> File::createNew(const std::string& path, int mode) {
  int fd;
  do {
    // O_EXCL with O_CREAT also refuses a symbolic link in the name's place, dangling or not.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errnoError("create", path, errno));
  return std::unique_ptr<File>(new LinuxFile(fd, path));
}

Result<std::unique_ptr<File>> File::openRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errnoError("open", path, errno));
  return std::unique_ptr<File>(new LinuxFile(fd, path));
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return err(errnoError("rename", from + " " + to, e));
  // File systems without the flag: a hard link fails when the name is taken, and only then
  // is the old name removed.
  if (::link(from.c_str(), to.c_str()) != 0) return err(errnoError("rename", from + " " + to, errno));
  if (::unlink(from.c_str()) != 0) return err(errnoError("rename", from + " " + to, errno));
  return {};
}

bool fileExistsError(const Error& e) { return e.root().code() == EEXIST; }

}  // namespace korvane::platform
