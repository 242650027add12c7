#include "platform/windows/carried_library.h"

#include "platform/windows/win_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "platform/fs.h"
#include "platform/system.h"

namespace korvane::platform {

using windows_detail::Handle;
using windows_detail::narrow;
using windows_detail::widen;
using windows_detail::winError;

namespace {

using Digest = std::array<unsigned char, 32>;

Digest digestOf(std::span<const std::uint8_t> bytes) {
  Digest d{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// The digest of everything the handle reads from its start.
Result<Digest> digestOfFile(HANDLE h, const std::string& path) {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return err(winError("read", path, ::GetLastError()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return err("sha-256: cannot start a digest");
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), DWORD(buf.size()), &got, nullptr)) return err(winError("read", path, ::GetLastError()));
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
  }
  Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), d.data(), &len);
  return d;
}

// Opened for reading only, sharing only reading: from here on nobody can write, rename or
// delete the file, while the loader may still open it to map it.
Handle openLocked(const std::string& path) {
  return Handle(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

Status writeCopy(const std::string& path, std::span<const std::uint8_t> bytes) {
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) return err(winError("write", path, ::GetLastError()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!::WriteFile(h.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0)
      return err(winError("write", path, ::GetLastError()));
    done += wrote;
  }
  if (!::FlushFileBuffers(h.get())) return err(winError("write", path, ::GetLastError()));
  return {};
}

// The copy in `folder` if it is (or, written now, becomes) the carried library, held open.
Result<CheckedLibrary> checkedCopyIn(const std::string& folder, const CarriedLibrary& library, const Digest& want) {
  if (auto made = makeDirs(folder, 0755); !made) return std::unexpected(made.error());
  const std::string path = joinPath(folder, library.fileName);
  if (Handle h = openLocked(path); h.valid()) {
    if (auto d = digestOfFile(h.get(), path); d && *d == want) return CheckedLibrary(path, h.release());
  }
  // Missing, unreadable or different: write the carried bytes over it, then check what the
  // file holds now through a handle that keeps it so.
  if (auto wrote = writeCopy(path, library.bytes); !wrote) return std::unexpected(wrote.error());
  Handle h = openLocked(path);
  if (!h.valid()) return err(winError("open", path, ::GetLastError()));
  auto d = digestOfFile(h.get(), path);
  if (!d) return std::unexpected(d.error());
  if (*d != want) return err(path + " changed while it was being written");
  return CheckedLibrary(path, h.release());
}

}  // namespace

CheckedLibrary::~CheckedLibrary() {
  if (handle_ && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

Result<CheckedLibrary> writeCarriedLibrary(const CarriedLibrary& library) {
  const Digest want = digestOf(library.bytes);
  std::optional<Error> last;
  for (const auto& folder : library.folders) {
    auto copy = checkedCopyIn(folder, library, want);
    if (copy) return copy;
    last = copy.error();
  }
  if (!last) return err("没有可写目录");
  return errWrap(*last, "无法释放内置的 " + library.fileName + "。请把程序放到可写目录，或以管理员身份运行。");
}

Result<void*> loadLibraryAt(const std::string& path) {
  HMODULE module = ::LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return err(winError("load", path, ::GetLastError()));
  return static_cast<void*>(module);
}

std::string programFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return dirName(narrow(buf));
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string carriedLibraryFolder() {
  if (std::string local = envOrEmpty("LOCALAPPDATA"); !local.empty()) return joinPath(local, "T-saly");
  return "";
}

}  // namespace korvane::platform
