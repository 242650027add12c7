// The load configuration of every Windows program we build, found by the linker under the
// name `_load_config_used` (cmake/set_load_config.sh points the PE header at it after the
// link). It exists for one field: DependentLoadFlags, the search the Windows loader uses for
// the libraries in the program's import table (winhttp, iphlpapi, bcrypt, ...). Those are
// resolved before main runs, before platform::hardenLibrarySearch can narrow anything, and
// by default the program's own folder comes first: a planted bcrypt.dll beside an elevated
// program would run as administrator. With LOAD_LIBRARY_SEARCH_SYSTEM32 they come from the
// system folder only (honoured from Windows 10 1607 on; older systems ignore the field).
//
// The layout is the 64-bit load configuration directory of the PE format, every field we do
// not use left zero (no security cookie, no control-flow guard tables).
#include <cstddef>
#include <cstdint>

namespace korvane::platform::windows_detail {

struct CodeIntegrity {
  std::uint16_t flags;
  std::uint16_t catalog;
  std::uint32_t catalogOffset;
  std::uint32_t reserved;
};

struct LoadConfig64 {
  std::uint32_t size;
  std::uint32_t timeDateStamp;
  std::uint16_t majorVersion;
  std::uint16_t minorVersion;
  std::uint32_t globalFlagsClear;
  std::uint32_t globalFlagsSet;
  std::uint32_t criticalSectionDefaultTimeout;
  std::uint64_t deCommitFreeBlockThreshold;
  std::uint64_t deCommitTotalFreeThreshold;
  std::uint64_t lockPrefixTable;
  std::uint64_t maximumAllocationSize;
  std::uint64_t virtualMemoryThreshold;
  std::uint64_t processAffinityMask;
  std::uint32_t processHeapFlags;
  std::uint16_t csdVersion;
  std::uint16_t dependentLoadFlags;
  std::uint64_t editList;
  std::uint64_t securityCookie;
  std::uint64_t seHandlerTable;
  std::uint64_t seHandlerCount;
  std::uint64_t guardCFCheckFunctionPointer;
  std::uint64_t guardCFDispatchFunctionPointer;
  std::uint64_t guardCFFunctionTable;
  std::uint64_t guardCFFunctionCount;
  std::uint32_t guardFlags;
  CodeIntegrity codeIntegrity;
  std::uint64_t guardAddressTakenIatEntryTable;
  std::uint64_t guardAddressTakenIatEntryCount;
  std::uint64_t guardLongJumpTargetTable;
  std::uint64_t guardLongJumpTargetCount;
  std::uint64_t dynamicValueRelocTable;
  std::uint64_t chpeMetadataPointer;
  std::uint64_t guardRFFailureRoutine;
  std::uint64_t guardRFFailureRoutineFunctionPointer;
  std::uint32_t dynamicValueRelocTableOffset;
  std::uint16_t dynamicValueRelocTableSection;
  std::uint16_t reserved2;
  std::uint64_t guardRFVerifyStackPointerFunctionPointer;
  std::uint32_t hotPatchTableOffset;
  std::uint32_t reserved3;
  std::uint64_t enclaveConfigurationPointer;
  std::uint64_t volatileMetadataPointer;
  std::uint64_t guardEHContinuationTable;
  std::uint64_t guardEHContinuationCount;
  std::uint64_t guardXFGCheckFunctionPointer;
  std::uint64_t guardXFGDispatchFunctionPointer;
  std::uint64_t guardXFGTableDispatchFunctionPointer;
  std::uint64_t castGuardOsDeterminedFailureMode;
  std::uint64_t guardMemcpyFunctionPointer;
};

// The offsets the PE format fixes; the program check (tests/windows/programs) reads them back.
static_assert(offsetof(LoadConfig64, dependentLoadFlags) == 78);
static_assert(offsetof(LoadConfig64, securityCookie) == 88);
static_assert(offsetof(LoadConfig64, guardFlags) == 144);
static_assert(offsetof(LoadConfig64, codeIntegrity) == 148);
static_assert(offsetof(LoadConfig64, volatileMetadataPointer) == 256);
static_assert(sizeof(LoadConfig64) == 320);

constexpr std::uint16_t kLoadLibrarySearchSystem32 = 0x0800;

constexpr LoadConfig64 makeLoadConfig() {
  LoadConfig64 c{};
  c.size = sizeof(LoadConfig64);
  c.dependentLoadFlags = kLoadLibrarySearchSystem32;
  return c;
}

}  // namespace korvane::platform::windows_detail

extern "C" {
extern const korvane::platform::windows_detail::LoadConfig64 _load_config_used;
[[gnu::used]] const korvane::platform::windows_detail::LoadConfig64 _load_config_used =
    korvane::platform::windows_detail::makeLoadConfig();
}
