// A stand-in for wintun.dll for the tests: the same exported functions, with adapters and
// sessions kept in memory instead of a kernel driver. Each session has two rings of the
// capacity it was started with: packets the "system" routes into the adapter (the program
// receives them) and packets the program sends (the system takes them). A packet occupies its
// length plus a four-byte header, rounded up to four bytes, until it is released or taken, so
// a full ring refuses more exactly when the real library would say ERROR_BUFFER_OVERFLOW.
// The Standin* functions are the test's side of the wire: inject, take, end a session.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/tun/windows/wintun_api.h"

namespace {

namespace wt = korvane::engine::wintun;

DWORD footprint(DWORD size) { return (4 + size + 3) & ~DWORD(3); }

struct Entry {
  std::vector<BYTE> data;
  bool handedOut = false;  // receive ring: given to the program; send ring: sent by it
  bool released = false;   // receive ring only
};

struct SessionState {
  DWORD capacity = 0;
  HANDLE readEvent = nullptr;  // manual reset: set while there is something to receive
  bool ended = false;
  std::deque<std::unique_ptr<Entry>> toProgram;
  DWORD toProgramUsed = 0;
  std::deque<std::unique_ptr<Entry>> fromProgram;
  DWORD fromProgramUsed = 0;
};

struct AdapterState {
  std::wstring name;
  std::wstring tunnelType;
  SessionState* session = nullptr;
  DWORD lastCapacity = 0;
};

// Everything below is guarded by lock; cond wakes StandinTake.
SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
std::map<std::wstring, std::unique_ptr<AdapterState>>& adapters() {
  static auto* m = new std::map<std::wstring, std::unique_ptr<AdapterState>>;
  return *m;
}

struct Locked {
  Locked() { AcquireSRWLockExclusive(&lock); }
  ~Locked() { ReleaseSRWLockExclusive(&lock); }
};

AdapterState* findAdapter(LPCWSTR name) {
  auto it = adapters().find(name ? name : L"");
  return it == adapters().end() ? nullptr : it->second.get();
}

void endLocked(SessionState* s) {
  s->ended = true;
  SetEvent(s->readEvent);
  WakeAllConditionVariable(&cond);
}

AdapterState* fromHandle(wt::Adapter a) { return reinterpret_cast<AdapterState*>(a); }
SessionState* fromHandle(wt::Session s) { return reinterpret_cast<SessionState*>(s); }

}  // namespace

extern "C" {

__declspec(dllexport) wt::Adapter WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID*) {
  Locked l;
  if (!name || !*name || !tunnelType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (findAdapter(name)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto a = std::make_unique<AdapterState>();
  a->name = name;
  a->tunnelType = tunnelType;
  auto* raw = a.get();
  adapters()[name] = std::move(a);
  return reinterpret_cast<wt::Adapter>(raw);
}

__declspec(dllexport) wt::Adapter WINAPI WintunOpenAdapter(LPCWSTR name) {
  Locked l;
  auto* a = findAdapter(name);
  if (!a) SetLastError(ERROR_FILE_NOT_FOUND);
  return reinterpret_cast<wt::Adapter>(a);
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(wt::Adapter adapter) {
  Locked l;
  auto* a = fromHandle(adapter);
  if (!a) return;
  if (a->session) endLocked(a->session);
  adapters().erase(a->name);
}

__declspec(dllexport) BOOL WINAPI WintunDeleteDriver() { return TRUE; }

__declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion() { return 14; }  // 0.14

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(wt::Adapter adapter, void* luid) {
  Locked l;
  std::uint64_t value = 0x0047000000000000ull | (reinterpret_cast<std::uintptr_t>(adapter) & 0xffffff);
  std::memcpy(luid, &value, sizeof value);
}

__declspec(dllexport) wt::Session WINAPI WintunStartSession(wt::Adapter adapter, DWORD capacity) {
  Locked l;
  auto* a = fromHandle(adapter);
  if (capacity < wt::kMinRingCapacity || capacity > wt::kMaxRingCapacity || (capacity & (capacity - 1))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (a->session) {
    SetLastError(ERROR_BUSY);
    return nullptr;
  }
  auto* s = new SessionState;
  s->capacity = capacity;
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  a->session = s;
  a->lastCapacity = capacity;
  return reinterpret_cast<wt::Session>(s);
}

__declspec(dllexport) void WINAPI WintunEndSession(wt::Session session) {
  Locked l;
  auto* s = fromHandle(session);
  for (auto& [name, a] : adapters())
    if (a->session == s) a->session = nullptr;
  endLocked(s);
  CloseHandle(s->readEvent);
  delete s;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(wt::Session session) {
  return fromHandle(session)->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(wt::Session session, DWORD* size) {
  Locked l;
  auto* s = fromHandle(session);
  if (s->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  for (auto& e : s->toProgram) {
    if (e->handedOut) continue;
    e->handedOut = true;
    *size = DWORD(e->data.size());
    return e->data.data();
  }
  ResetEvent(s->readEvent);
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(wt::Session session, const BYTE* packet) {
  Locked l;
  auto* s = fromHandle(session);
  for (auto& e : s->toProgram)
    if (e->data.data() == packet) e->released = true;
  while (!s->toProgram.empty() && s->toProgram.front()->released) {
    s->toProgramUsed -= footprint(DWORD(s->toProgram.front()->data.size()));
    s->toProgram.pop_front();
  }
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(wt::Session session, DWORD size) {
  Locked l;
  auto* s = fromHandle(session);
  if (s->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size > wt::kMaxIpPacketSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (s->fromProgramUsed + footprint(size) > s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  auto e = std::make_unique<Entry>();
  e->data.reserve(1);  // a distinct address even for an empty packet
  e->data.resize(size);
  s->fromProgramUsed += footprint(size);
  BYTE* p = e->data.data();
  s->fromProgram.push_back(std::move(e));
  return p;
}

__declspec(dllexport) void WINAPI WintunSendPacket(wt::Session session, const BYTE* packet) {
  Locked l;
  auto* s = fromHandle(session);
  for (auto& e : s->fromProgram)
    if (e->data.data() == packet) e->handedOut = true;
  WakeAllConditionVariable(&cond);
}

// The system routes `packet` into the adapter. FALSE with ERROR_BUFFER_OVERFLOW when the
// program has left the ring full, ERROR_HANDLE_EOF after the session ended, ERROR_NOT_FOUND
// without a session.
__declspec(dllexport) BOOL WINAPI StandinInject(LPCWSTR adapter, const BYTE* packet, DWORD size) {
  Locked l;
  auto* a = findAdapter(adapter);
  if (!a || !a->session) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  auto* s = a->session;
  if (s->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  if (s->toProgramUsed + footprint(size) > s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  auto e = std::make_unique<Entry>();
  e->data.assign(packet, packet + size);
  s->toProgramUsed += footprint(size);
  s->toProgram.push_back(std::move(e));
  SetEvent(s->readEvent);
  return TRUE;
}

// The next packet the program sent, in the order it allocated them, waiting up to
// `timeoutMs`. Returns its length (cut to `capacity`), or 0 when none came.
__declspec(dllexport) DWORD WINAPI StandinTake(LPCWSTR adapter, BYTE* out, DWORD capacity, DWORD timeoutMs) {
  Locked l;
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    auto* a = findAdapter(adapter);
    if (a && a->session) {
      auto* s = a->session;
      if (!s->fromProgram.empty() && s->fromProgram.front()->handedOut) {
        auto e = std::move(s->fromProgram.front());
        s->fromProgram.pop_front();
        s->fromProgramUsed -= footprint(DWORD(e->data.size()));
        DWORD n = std::min<DWORD>(capacity, DWORD(e->data.size()));
        std::memcpy(out, e->data.data(), n);
        return n;
      }
    }
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return 0;
    SleepConditionVariableSRW(&cond, &lock, DWORD(std::min<ULONGLONG>(deadline - now, 100)), 0);
  }
}

// The adapter goes away under the program: every later call on its session fails with
// ERROR_HANDLE_EOF and a waiting reader wakes.
__declspec(dllexport) BOOL WINAPI StandinEndSession(LPCWSTR adapter) {
  Locked l;
  auto* a = findAdapter(adapter);
  if (!a || !a->session) return FALSE;
  endLocked(a->session);
  return TRUE;
}

// Whether the adapter exists; its tunnel type and the capacity of its last session.
__declspec(dllexport) BOOL WINAPI StandinAdapterInfo(LPCWSTR adapter, WCHAR* tunnelType, DWORD tunnelTypeChars,
                                                     DWORD* ringCapacity) {
  Locked l;
  auto* a = findAdapter(adapter);
  if (!a) return FALSE;
  if (tunnelType && tunnelTypeChars) {
    std::wstring t = a->tunnelType.substr(0, tunnelTypeChars - 1);
    std::memcpy(tunnelType, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
  }
  if (ringCapacity) *ringCapacity = a->lastCapacity;
  return TRUE;
}

}  // extern "C"
