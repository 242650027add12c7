#include "platform/file.h"

#include "platform/windows/win_util.h"

#include <algorithm>

#include "platform/windows/fs_acl.h"

namespace korvane::platform {

namespace {

using windows_detail::Handle;
using windows_detail::widen;
using windows_detail::winError;

class WindowsFile final : public File {
 public:
  WindowsFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WindowsFile() override { (void)close(); }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(h_.get(), buffer.data(), want, &got, nullptr)) {
      return err(winError("read", path_, ::GetLastError()));
    }
    return static_cast<std::size_t>(got);
  }

  Status write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h_.get(), data.data(), chunk, &written, nullptr)) {
        return err(winError("write", path_, ::GetLastError()));
      }
      data = data.subspan(written);
    }
    return {};
  }

  // The system's lazy writer already writes dirty pages within about a second.
  void writeBack() override {}

  Status sync() override {
    if (!::FlushFileBuffers(h_.get())) return err(winError("sync", path_, ::GetLastError()));
    return {};
  }

  Status close() override {
    if (!h_.valid()) return {};
    const BOOL ok = ::CloseHandle(h_.release());
    if (!ok) return err(winError("close", path_, ::GetLastError()));
    return {};
  }

 private:
  Handle h_;
  std::string path_;
};

// Other programs may read the file meanwhile, and it may be deleted while open (a staged copy
// is removed when its transfer ends).
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

// A private mode (0600) gives the new file a protected DACL for the current user alone from the
// moment it exists, whatever the folder would hand down; other modes take the folder's rights.
Result<std::unique_ptr<File>> File::createNew(const std::string& path, int mode) {
  auto sd = windows_detail::securityForMode(mode, false);
  if (!sd) return err(wrap(sd.error(), "create " + path + ": "));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->descriptor(), FALSE};
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShare, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(winError("create", path, ::GetLastError()));
  return std::unique_ptr<File>(new WindowsFile(h, path));
}

Result<std::unique_ptr<File>> File::openRead(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, kShare | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return err(winError("open", path, ::GetLastError()));
  return std::unique_ptr<File>(new WindowsFile(h, path));
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return err(winError("rename", from + " " + to, ::GetLastError()));
  }
  return {};
}

bool fileExistsError(const Error& e) {
  const int code = e.root().code();
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

}  // namespace korvane::platform
