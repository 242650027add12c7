// Permission bits as Windows access rights. A mode that gives nothing to group and others
// (0600, 0700) becomes a protected DACL granting full access to the current user's SID only;
// any other mode (0644, 0755) leaves the folder's inherited rights in place, which on Windows
// already let other users read but not change. Thread-safe (no shared state).
#pragma once

#include "platform/windows/win_util.h"

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvane::platform::windows_detail {

class ModeSecurity {
 public:
  ModeSecurity() = default;
  // The descriptor points into the ACL's heap buffer, which a move keeps and a copy would not.
  ModeSecurity(const ModeSecurity&) = delete;
  ModeSecurity& operator=(const ModeSecurity&) = delete;
  ModeSecurity(ModeSecurity&&) = default;
  ModeSecurity& operator=(ModeSecurity&&) = default;

  // The descriptor for CreateFileW/CreateDirectoryW, or nullptr for the inherited rights.
  SECURITY_DESCRIPTOR* descriptor() { return isPrivate_ ? &sd_ : nullptr; }
  bool isPrivate() const { return isPrivate_; }
  // Gives an existing file or folder (opened with WRITE_DAC) the rights of this mode.
  Status applyTo(HANDLE h, const std::string& path);

 private:
  friend Result<ModeSecurity> securityForMode(int mode, bool directory);
  bool isPrivate_ = false;
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
};

Result<ModeSecurity> securityForMode(int mode, bool directory);

// The SID of the user this process runs as, in its binary form.
Result<std::vector<unsigned char>> currentUserSid();

}  // namespace korvane::platform::windows_detail
