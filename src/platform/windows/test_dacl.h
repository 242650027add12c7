// For tests on Windows: reads back the DACL of a file or folder, and probes whether this system
// keeps DACLs at all (Wine keeps them only where the Linux file system takes extended
// attributes). Uses the system's own calls, independent of the code under test.
#pragma once

#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <aclapi.h>

#include <string>

#include "platform/fs.h"
#include "platform/windows/fs_acl.h"

namespace korvane::platform::testing {

// The DACL of a path: whether it is protected from inheritance and its allow entries.
struct Dacl {
  bool read = false;
  bool isProtected = false;
  int entries = 0;
  bool onlyCurrentUser = true;
  // An entry allows someone other than the current user, the system and the administrators.
  bool othersAllowed = false;
};

inline Dacl readDacl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ACL* acl = nullptr;
  const std::wstring wide = windows_detail::widen(path);
  Dacl out;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the DACL of " << path;
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  auto me = windows_detail::currentUserSid();
  EXPECT_TRUE(me.has_value());
  // A missing DACL grants everyone everything.
  if (acl == nullptr) out.onlyCurrentUser = false;
  if (acl != nullptr) {
    out.entries = acl->AceCount;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!::GetAce(acl, i, reinterpret_cast<void**>(&ace))) continue;
      if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        out.onlyCurrentUser = false;
        continue;
      }
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
      const bool isMe = me && ::EqualSid(sid, me->data());
      if (!isMe) out.onlyCurrentUser = false;
      if (!isMe && !::IsWellKnownSid(sid, WinLocalSystemSid) && !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
        out.othersAllowed = true;
      }
    }
  }
  ::LocalFree(sd);
  return out;
}

// Whether DACLs set on files in `folder` are kept and read back.
inline bool systemKeepsDacls(const std::string& folder) {
  const std::string probe = joinPath(folder, "dacl-probe");
  if (!writeFile(probe, "", 0644)) return false;
  auto sd = windows_detail::securityForMode(0600, false);
  if (!sd) return false;
  BOOL present = FALSE, defaulted = FALSE;
  ACL* acl = nullptr;
  ::GetSecurityDescriptorDacl(sd->descriptor(), &present, &acl, &defaulted);
  std::wstring wide = windows_detail::widen(probe);
  const DWORD rc = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, acl, nullptr);
  const bool kept = rc == ERROR_SUCCESS && readDacl(probe).isProtected;
  (void)removeFile(probe);
  return kept;
}

}  // namespace korvane::platform::testing
