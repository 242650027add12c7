// The Wintun library's C interface (wintun.dll 0.14.1), declared here from its public
// documentation, and a loader that resolves every function at run time. Thread-safe: the
// table is filled once and never changes.
#pragma once

#include "base/error.h"
#include "platform/windows/win_util.h"  // <windows.h>, lean and without min/max

namespace korvane::engine::wintun {

using Adapter = struct AdapterOpaque*;
using Session = struct SessionOpaque*;

// Ring capacities the library accepts: powers of two between these bounds.
inline constexpr DWORD kMinRingCapacity = 0x20000;    // 128 KiB
inline constexpr DWORD kMaxRingCapacity = 0x4000000;  // 64 MiB
inline constexpr DWORD kMaxIpPacketSize = 0xFFFF;

// The exported functions, by their exported names. On failure a function returns null (or
// FALSE, or 0) and GetLastError() says why: ERROR_NO_MORE_ITEMS from ReceivePacket when the
// ring is empty, ERROR_BUFFER_OVERFLOW from AllocateSendPacket when the ring is full, and
// ERROR_HANDLE_EOF from either once the adapter is going away.
using CreateAdapterFn = Adapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using OpenAdapterFn = Adapter(WINAPI*)(LPCWSTR name);
using CloseAdapterFn = void(WINAPI*)(Adapter adapter);
using GetRunningDriverVersionFn = DWORD(WINAPI*)();
using GetAdapterLuidFn = void(WINAPI*)(Adapter adapter, void* luid);  // NET_LUID*
using StartSessionFn = Session(WINAPI*)(Adapter adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(Session session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(Session session);
using ReceivePacketFn = BYTE*(WINAPI*)(Session session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(Session session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(Session session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(Session session, const BYTE* packet);

struct Api {
  HMODULE module = nullptr;
  CreateAdapterFn createAdapter = nullptr;
  OpenAdapterFn openAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  GetRunningDriverVersionFn getRunningDriverVersion = nullptr;
  GetAdapterLuidFn getAdapterLuid = nullptr;
  StartSessionFn startSession = nullptr;
  EndSessionFn endSession = nullptr;
  GetReadWaitEventFn getReadWaitEvent = nullptr;
  ReceivePacketFn receivePacket = nullptr;
  ReleaseReceivePacketFn releaseReceivePacket = nullptr;
  AllocateSendPacketFn allocateSendPacket = nullptr;
  SendPacketFn sendPacket = nullptr;
};

// "wintun.dll" as already loaded into the process (by its full path, after its digest was
// checked), else found in the program's folder or the system folder only; every function
// resolved. The library stays loaded for the life of the process.
Result<const Api*> load();

}  // namespace korvane::engine::wintun
