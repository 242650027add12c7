#include "platform/socket_owner.h"

// First, for its settings of the Windows headers (lean, no min and max macros).
#include "platform/windows/win_util.h"
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace korvane::platform {
namespace {

using windows_detail::Handle;
using windows_detail::winError;

// The user SID of a process's token, as bytes.
Result<std::vector<unsigned char>> processUser(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    return std::unexpected(winError("OpenProcessToken", "", ::GetLastError()));
  }
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(winError("GetTokenInformation", "", ::GetLastError()));
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return std::unexpected(winError("GetTokenInformation", "", ::GetLastError()));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!::IsValidSid(sid)) return err("GetTokenInformation: no valid user");
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// The IPv4 TCP table with each socket's owning process, read until it fits.
Result<std::vector<TcpOwnerRow>> ownerTable() {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  if (rc != NO_ERROR) return std::unexpected(winError("GetExtendedTcpTable", "", rc));
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  std::vector<TcpOwnerRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = table->table[i];
    rows.push_back({r.dwLocalAddr, r.dwLocalPort, r.dwRemoteAddr, r.dwRemotePort, r.dwOwningPid});
  }
  return rows;
}

}  // namespace

Result<bool> peerIsSameUser(const TcpEnds& ends) {
  auto rows = ownerTable();
  if (!rows) return std::unexpected(wrap(rows.error(), "socket owner: "));
  const auto pid = connectingPid(rows->data(), rows->size(), ends);
  if (!pid) return err("socket owner: no such connection");
  auto ours = processUser(::GetCurrentProcess());
  if (!ours) return std::unexpected(wrap(ours.error(), "socket owner: "));
  if (*pid == ::GetCurrentProcessId()) return true;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  // A process we may not even look at (another user's, an elevated one while we are not) is
  // not ours to serve.
  if (!process.valid()) return false;
  auto theirs = processUser(process.get());
  if (!theirs) return false;
  return *theirs == *ours;
}

bool socketOwnersKnown() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

// Sockets are handles on Windows, limited by memory, not by a per-process count.
std::uint64_t raiseOpenFileLimit() { return 0; }

}  // namespace korvane::platform
