// For tests on Windows: makes a junction (a folder that redirects to another), the way
// `mklink /j` does, with the system's own calls; removed again (the link only) when it goes.
// Not every system in a test run makes one (Wine may not), so a test asks `made()` first.
#pragma once

#include "platform/windows/win_util.h"

#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::platform::testing {

class Junction {
 public:
  // `link` is made as an empty folder and pointed at `target`, a full path.
  Junction(const std::string& link, const std::string& target) : link_(windows_detail::widen(link)) {
    if (!::CreateDirectoryW(link_.c_str(), nullptr)) {
      why_ = windows_detail::winError("make", link, ::GetLastError()).message();
      return;
    }
    created_ = true;
    // The mount-point reparse data: a header, then the name the system follows ("\??\" and the
    // full path) and the name it shows, each ending in a NUL.
    const std::wstring substitute = L"\\??\\" + windows_detail::widen(target);
    const std::wstring print = windows_detail::widen(target);
    const auto substituteBytes = static_cast<std::uint16_t>(substitute.size() * sizeof(wchar_t));
    const auto printBytes = static_cast<std::uint16_t>(print.size() * sizeof(wchar_t));
    const auto dataLength = static_cast<std::uint16_t>(8 + substituteBytes + 2 + printBytes + 2);
    std::vector<std::uint8_t> buf(8 + dataLength, 0);
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(buf.data() + at, &v, 2); };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    put16(4, dataLength);
    put16(8, 0);
    put16(10, substituteBytes);
    put16(12, static_cast<std::uint16_t>(substituteBytes + 2));
    put16(14, printBytes);
    std::memcpy(buf.data() + 16, substitute.data(), substituteBytes);
    std::memcpy(buf.data() + 16 + substituteBytes + 2, print.data(), printBytes);

    windows_detail::Handle h(::CreateFileW(link_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD got = 0;
    if (!h.valid()) {
      why_ = windows_detail::winError("open", link, ::GetLastError()).message();
    } else if (!::DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &got,
                                  nullptr)) {
      why_ = windows_detail::winError("make a junction at", link, ::GetLastError()).message();
    } else {
      made_ = true;
    }
  }
  Junction(const Junction&) = delete;
  Junction& operator=(const Junction&) = delete;
  ~Junction() {
    // Removing the folder removes the link, never what it points at.
    if (created_) ::RemoveDirectoryW(link_.c_str());
  }
  bool made() const { return made_; }
  // Why it was not made.
  const std::string& why() const { return why_; }

 private:
  std::wstring link_;
  bool created_ = false, made_ = false;
  std::string why_;
};

}  // namespace korvane::platform::testing
