#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <aclapi.h>

#include <string>

#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "platform/windows/fs_acl.h"

namespace korvane::platform {
namespace {

using testing::TempDir;

TEST(PathWindowsTest, WindowsRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case clean[] = {
      {"C:/Users/me/../you/./AppData", "C:\\Users\\you\\AppData"},
      {"C:\\", "C:\\"},
      {"C:\\..", "C:\\"},
      {"C:", "C:."},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\server\\share\\dir\\..\\file", "\\\\server\\share\\file"},
      {"//server/share/x", "\\\\server\\share\\x"},
      {"\\a\\\\b\\", "\\a\\b"},
      {"a/b\\c", "a\\b\\c"},
  };
  for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(joinPath("C:\\Users", "me/state.json"), "C:\\Users\\me\\state.json");
  EXPECT_EQ(joinPath("C:", "x"), "C:x");
  EXPECT_EQ(baseName("C:\\data\\korvane0.conf"), "korvane0.conf");
  EXPECT_EQ(baseName("C:/data/inbox/"), "inbox");
  EXPECT_EQ(dirName("C:\\data\\korvane0.conf"), "C:\\data");
  EXPECT_EQ(dirName("C:\\file"), "C:\\");
  EXPECT_EQ(dirName("\\\\server\\share\\file"), "\\\\server\\share\\");
}

// The DACL of a path: whether it is protected from inheritance and its allow entries.
struct Dacl {
  bool isProtected = false;
  int entries = 0;
  bool onlyCurrentUser = true;
};

Dacl readDacl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ACL* acl = nullptr;
  const std::wstring wide = windows_detail::widen(path);
  Dacl out;
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the DACL of " << path;
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  auto me = windows_detail::currentUserSid();
  EXPECT_TRUE(me.has_value());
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
      if (!me || !::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me->data())) {
        out.onlyCurrentUser = false;
      }
    }
  }
  ::LocalFree(sd);
  return out;
}

// What every private file and folder is created with, checked without the file system.
TEST(FsWindowsTest, PrivateModeDescriptorGrantsOnlyTheCurrentUser) {
  for (bool directory : {false, true}) {
    auto sd = windows_detail::securityForMode(directory ? 0700 : 0600, directory);
    ASSERT_TRUE(sd) << sd.error().message();
    ASSERT_NE(sd->descriptor(), nullptr);
    EXPECT_TRUE(::IsValidSecurityDescriptor(sd->descriptor()));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd->descriptor(), &control, &revision);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0);
    BOOL present = FALSE, defaulted = FALSE;
    ACL* acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd->descriptor(), &present, &acl, &defaulted));
    ASSERT_TRUE(present && acl != nullptr);
    ASSERT_EQ(acl->AceCount, 1);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(GENERIC_ALL));
    // Inside a private folder new files are private too.
    EXPECT_EQ((ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0, directory);
    auto me = windows_detail::currentUserSid();
    ASSERT_TRUE(me);
    EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&ace->SidStart), me->data()));
  }
  // Shared modes keep what the folder hands down.
  auto shared = windows_detail::securityForMode(0644, false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->descriptor(), nullptr);
}

// Wine keeps a file's security descriptor only where the Linux file system takes extended
// attributes; elsewhere it hands back a default DACL whatever was set. Probed with the system's
// own calls, independent of the code under test.
bool systemKeepsDacls(const TempDir& dir) {
  const std::string probe = dir.file("dacl-probe");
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

TEST(FsWindowsTest, PrivateModesGiveOnlyTheCurrentUserAccess) {
  TempDir dir;
  if (!systemKeepsDacls(dir)) {
    GTEST_SKIP() << "this system does not keep file DACLs (Wine without extended attributes)";
  }
  const std::string folder = dir.file("data");
  ASSERT_TRUE(makeDirs(folder, 0700));
  const std::string state = joinPath(folder, "state.json");
  ASSERT_TRUE(writeFileAtomic(state, "{}", 0600));
  const std::string log = joinPath(folder, "gui.log");
  ASSERT_TRUE(writeFile(log, "x", 0600));

  for (const std::string& p : {folder, state, log}) {
    const Dacl d = readDacl(p);
    EXPECT_TRUE(d.isProtected) << p << ": rights of the parent must not flow in";
    EXPECT_EQ(d.entries, 1) << p;
    EXPECT_TRUE(d.onlyCurrentUser) << p;
  }
}

TEST(FsWindowsTest, RewritingAFileWithAPrivateModeMakesItPrivate) {
  TempDir dir;
  if (!systemKeepsDacls(dir)) {
    GTEST_SKIP() << "this system does not keep file DACLs (Wine without extended attributes)";
  }
  const std::string path = dir.file("korvane0.conf");
  ASSERT_TRUE(writeFile(path, "old", 0644));
  EXPECT_FALSE(readDacl(path).isProtected);
  ASSERT_TRUE(writeFile(path, "[Interface]", 0600));
  const Dacl d = readDacl(path);
  EXPECT_TRUE(d.isProtected);
  EXPECT_TRUE(d.onlyCurrentUser);
  EXPECT_EQ(readFile(path).value_or("?"), "[Interface]");
}

}  // namespace
}  // namespace korvane::platform
