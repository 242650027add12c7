/*
 * Translates a Unix-style mode into Windows access rights, of which only two kinds exist here:
 * private to the current user, or whatever the folder hands down. securityForMode looks up the
 * user's SID and builds an access list and a descriptor from it for use at creation. applyTo sets
 * the same choice on a file that is already open, since a descriptor passed at creation has no
 * effect on an existing one.
 */
#include "platform/windows/fs_acl.h"

#include <aclapi.h>

namespace korvane::platform::windows_detail {

Result<std::vector<unsigned char>> currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return err(winError("access rights", "process token", ::GetLastError()));
  }
  Handle token(raw);
  // The first call has no buffer and is expected to fail; it only reports the size needed, so just
  // a size of 0 is an error.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return err(winError("access rights", "token user", ::GetLastError()));
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return err(winError("access rights", "token user", ::GetLastError()));
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const DWORD sidSize = ::GetLengthSid(sid);
  // The SID found lies inside buf, which is gone on return, so its bytes are copied out.
  std::vector<unsigned char> out(sidSize);
  if (!::CopySid(sidSize, out.data(), sid)) {
    return err(winError("access rights", "copy user SID", ::GetLastError()));
  }
  return out;
}

Result<ModeSecurity> securityForMode(int mode, bool directory) {
  ModeSecurity s;
  // Only the group and other bits decide: 0600 and 0700 leave 0 and are private, while 0644 leaves
  // 044 and is not. The owner bits are not looked at, so 0400 still grants the user full access.
  s.isPrivate_ = (mode & 077) == 0;
  if (!s.isPrivate_) return s;

  auto sid = currentUserSid();
  if (!sid) return err(sid.error());
  s.sid_ = std::move(*sid);
  PSID psid = s.sid_.data();
  // ACCESS_ALLOWED_ACE already contains the first 4 bytes of the SID, so this is slightly more
  // than needed: 8 + 12 + 28 = 48 bytes for a 28-byte SID.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(psid);
  s.acl_.assign(aclSize, 0);
  auto* acl = reinterpret_cast<ACL*>(s.acl_.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) {
    return err(winError("access rights", "initialise ACL", ::GetLastError()));
  }
  // Files and folders made inside a private folder are private too.
  const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, GENERIC_ALL, psid)) {
    return err(winError("access rights", "add ACE", ::GetLastError()));
  }
  // The descriptor stores the address of acl and not a copy, so that buffer must stay in place for
  // as long as the descriptor is used.
  if (!::InitializeSecurityDescriptor(&s.sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&s.sd_, TRUE, acl, FALSE) ||
      // Protected: the parent folder's inheritable entries (Users, Everyone) do not flow in.
      !::SetSecurityDescriptorControl(&s.sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return err(winError("access rights", "security descriptor", ::GetLastError()));
  }
  return s;
}

// Replaces the whole access list in both directions, so entries added to the file by hand are
// lost. The handle needs WRITE_DAC.
Status ModeSecurity::applyTo(HANDLE h, const std::string& path) {
  DWORD rc;
  if (isPrivate_) {
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, reinterpret_cast<ACL*>(acl_.data()), nullptr);
  } else {
    // Back to what the folder hands down: an empty, unprotected DACL that inherits.
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
      return err(winError("set access rights", path, ::GetLastError()));
    }
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, &empty, nullptr);
  }
  // SetSecurityInfo returns its error code directly, so rc is reported and not GetLastError.
  if (rc != ERROR_SUCCESS) return err(winError("set access rights", path, rc));
  return {};
}

}  // namespace korvane::platform::windows_detail
