#include "platform/carried_library.h"

#include "platform/windows/win_util.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "base/encoding.h"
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

std::string hexOf(const Digest& d) { return hexEncode(std::span<const std::uint8_t>(d.data(), d.size())); }

bool isReparsePoint(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<BY_HANDLE_FILE_INFORMATION> infoOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return err(winError("inspect", path, ::GetLastError()));
  return info;
}

Error reparseRefused(const std::string& path) {
  return Error("refused " + path + ": it is a junction, a link or another reparse point");
}

// A folder on the way to a library, held so that it cannot be renamed or deleted (nothing
// shares delete) and, since it is not empty, not made into a junction either. Opened without
// following a reparse point, so that one is seen rather than gone through.
Result<Handle> holdFolder(const std::string& folder) {
  Handle h(::CreateFileW(widen(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return err(winError("open", folder, ::GetLastError()));
  auto info = infoOf(h.get(), folder);
  if (!info) return std::unexpected(info.error());
  if (isReparsePoint(*info)) return std::unexpected(reparseRefused(folder));
  if (!(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return err("open " + folder + ": not a folder");
  return h;
}

// The full path the system resolves an open file to.
Result<std::string> finalPathOf(HANDLE h, const std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return err(winError("resolve", path, ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win32Path(narrow(buf));
    }
    buf.resize(n + 1);
  }
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The file a module (null: the program) was loaded from; empty when the system does not say.
std::string moduleFileName(HMODULE m) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(m, buf.data(), DWORD(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return win32Path(narrow(buf));
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

bool samePath(const std::string& a, const std::string& b) {
  return ::CompareStringOrdinal(widen(a).c_str(), -1, widen(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

Status writeCopy(const std::string& path, std::span<const std::uint8_t> bytes) {
  // A link in the copy's place is opened itself, never the file it leads to, and refused.
  Handle h(::CreateFileW(widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return err(winError("write", path, ::GetLastError()));
  auto info = infoOf(h.get(), path);
  if (!info) return std::unexpected(info.error());
  if (isReparsePoint(*info)) return std::unexpected(reparseRefused(path));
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
  const std::string wantHex = hexOf(want);
  if (auto copy = openLibrary(path); copy && copy->sha256() == wantHex) return copy;
  // Missing, unreadable or different: write the carried bytes over it, then check what the
  // file holds now through a handle that keeps it so. Never through a junction: a folder
  // turned into one would have the copy written wherever it points.
  auto folderHeld = holdFolder(folder);
  if (!folderHeld) return std::unexpected(folderHeld.error());
  if (auto wrote = writeCopy(path, library.bytes); !wrote) return std::unexpected(wrote.error());
  auto copy = openLibrary(path);
  if (!copy) return copy;
  if (copy->sha256() != wantHex) return err(path + " changed while it was being written");
  return copy;
}

}  // namespace

CheckedLibrary::~CheckedLibrary() {
  for (void* h : held_) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
}

Result<void*> CheckedLibrary::load() const {
  HMODULE module = ::LoadLibraryExW(widen(path_).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return err(winError("load", path_, ::GetLastError()));
  // A module already in the process under the same name may be handed back instead of this
  // file; that one was never checked.
  if (const std::string got = moduleFileName(module); !samePath(got, path_)) {
    ::FreeLibrary(module);
    return err("load " + path_ + ": the system gave " + (got.empty() ? "a module of unknown origin" : got) + " instead");
  }
  return static_cast<void*>(module);
}

Result<CheckedLibrary> openLibrary(const std::string& path) {
  // The folder the caller named is refused outright when it is a junction, before anything in
  // it is read: it is where a planted redirection would sit.
  auto named = holdFolder(dirName(path));
  if (!named) return std::unexpected(named.error());
  // Read only, shared for reading only: from here on nobody can write, rename or delete the
  // file, while the loader may still open it to map it.
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return err(winError("open", path, ::GetLastError()));
  auto info = infoOf(file.get(), path);
  if (!info) return std::unexpected(info.error());
  if (isReparsePoint(*info)) return std::unexpected(reparseRefused(path));
  if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return err("open " + path + ": is a folder");
  auto digest = digestOfFile(file.get(), path);
  if (!digest) return std::unexpected(digest.error());

  // The loader goes by a path again, so the path loaded is the one the system resolves this
  // handle to, and every folder on it is held and no reparse point: each name on the way then
  // leads where it led when it was checked.
  auto final = finalPathOf(file.get(), path);
  if (!final) return std::unexpected(final.error());
  const std::vector<std::string> folders = foldersAbove(*final);
  if (folders.empty()) return err("open " + path + ": the system resolves it to " + *final + ", not a full path");
  std::vector<Handle> held;
  for (const auto& folder : folders) {
    auto h = holdFolder(folder);
    if (!h) return std::unexpected(h.error());
    held.push_back(std::move(*h));
  }
  // And that path, looked up now, is the held file itself.
  Handle again(::CreateFileW(widen(*final).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!again.valid()) return err(winError("open", *final, ::GetLastError()));
  auto againInfo = infoOf(again.get(), *final);
  if (!againInfo) return std::unexpected(againInfo.error());
  if (!sameFile(*info, *againInfo)) return err("open " + path + ": " + *final + " is another file");

  std::vector<void*> handles{file.release()};
  for (auto& h : held) handles.push_back(h.release());
  return CheckedLibrary(*final, hexOf(*digest), std::move(handles));
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexOf(digestOf(bytes)); }

std::vector<std::string> foldersAbove(std::string_view path) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  std::size_t rootEnd = 0;  // the length of the root, its separator included
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && isSep(path[2])) {
    rootEnd = 3;
  } else if (path.size() > 2 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '?' &&
             path[2] != '.') {
    // \\server\share\: both names must be there.
    const std::size_t server = path.find_first_of("\\/", 2);
    if (server == std::string_view::npos || server == 2) return {};
    const std::size_t share = path.find_first_of("\\/", server + 1);
    if (share == std::string_view::npos || share == server + 1) return {};
    rootEnd = share + 1;
  } else {
    return {};
  }
  const std::size_t last = path.find_last_of("\\/");
  if (last + 1 < rootEnd || last + 1 == path.size()) return {};
  std::vector<std::string> out{std::string(path.substr(0, rootEnd))};
  if (last + 1 == rootEnd) return out;
  for (std::size_t at = rootEnd; at <= last;) {
    const std::size_t next = path.find_first_of("\\/", at);
    // An empty name ("C:\a\\b") or a "." or ".." would let the walk and the loader disagree.
    const std::string_view name = path.substr(at, next - at);
    if (name.empty() || name == "." || name == "..") return {};
    out.emplace_back(path.substr(0, next));
    at = next + 1;
  }
  return out;
}

std::string win32Path(std::string_view finalPath) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\", kLocal = "\\\\?\\";
  if (finalPath.starts_with(kUnc)) return "\\\\" + std::string(finalPath.substr(kUnc.size()));
  if (finalPath.starts_with(kLocal) && finalPath.size() >= kLocal.size() + 3 &&
      std::isalpha(static_cast<unsigned char>(finalPath[kLocal.size()])) && finalPath[kLocal.size() + 1] == ':' &&
      finalPath[kLocal.size() + 2] == '\\') {
    return std::string(finalPath.substr(kLocal.size()));
  }
  return std::string(finalPath);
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

std::string programFolder() {
  const std::string self = moduleFileName(nullptr);
  return self.empty() ? "" : dirName(self);
}

std::string carriedLibraryFolder() {
  if (std::string local = envOrEmpty("LOCALAPPDATA"); !local.empty()) return joinPath(local, "T-saly");
  return "";
}

}  // namespace korvane::platform
