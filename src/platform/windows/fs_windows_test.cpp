/*
 * Checks the Windows rules for paths and for turning permission modes into access rights. The path
 * cases compare returned strings. For the rights, one test inspects the descriptor from
 * securityForMode in memory, and the others write files in a temporary folder and read their DACLs
 * back with readDacl. Where the system does not store DACLs, the checks on exact entries are
 * skipped, so a skip there says nothing about the mode handling.
 */
#include <gtest/gtest.h>

#include "platform/windows/win_util.h"

#include <aclapi.h>

#include <string>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/test_temp_dir.h"
#include "platform/windows/test_dacl.h"
#include "platform/windows/fs_acl.h"

namespace korvane::platform {
namespace {

using testing::Dacl;
using testing::readDacl;
using testing::systemKeepsDacls;
using testing::TempDir;

TEST(PathWindowsTest, WindowsRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A drive without a backslash means the current folder on that drive, not its root. So C:
  // becomes C:. and C:a\..\..\b keeps one "..", while C:\.. cannot climb above the root and stays
  // C:\.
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
  // No separator after a bare drive: C:\x would name the root instead of the drive's current
  // folder.
  EXPECT_EQ(joinPath("C:", "x"), "C:x");
  EXPECT_EQ(baseName("C:\\data\\korvane0.conf"), "korvane0.conf");
  EXPECT_EQ(baseName("C:/data/inbox/"), "inbox");
  EXPECT_EQ(dirName("C:\\data\\korvane0.conf"), "C:\\data");
  EXPECT_EQ(dirName("C:\\file"), "C:\\");
  EXPECT_EQ(dirName("\\\\server\\share\\file"), "\\\\server\\share\\");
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
    // A DACL that is present but null grants everyone full access, so presence alone proves
    // nothing.
    ASSERT_TRUE(present && acl != nullptr);
    ASSERT_EQ(acl->AceCount, 1);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, 0, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The generic right is still unmapped here; Windows turns it into file rights when the
    // descriptor is put on an object.
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(GENERIC_ALL));
    // Inside a private folder new files are private too.
    EXPECT_EQ((ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) != 0, directory);
    auto me = windows_detail::currentUserSid();
    ASSERT_TRUE(me);
    // The SID lies inline at the end of the entry, so the address of SidStart is the address of
    // the SID.
    EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&ace->SidStart), me->data()));
  }
  // Shared modes keep what the folder hands down.
  auto shared = windows_detail::securityForMode(0644, false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->descriptor(), nullptr);
}

TEST(FsWindowsTest, PrivateModesGiveOnlyTheCurrentUserAccess) {
  TempDir dir;
  if (!systemKeepsDacls(dir.str())) {
    GTEST_SKIP() << "this system does not keep file DACLs (Wine without extended attributes)";
  }
  const std::string folder = dir.file("data");
  ASSERT_TRUE(makeDirs(folder, 0700));
  const std::string state = joinPath(folder, "state.json");
  ASSERT_TRUE(writeFileAtomic(state, "{}", 0600));
  const std::string log = joinPath(folder, "gui.log");
  ASSERT_TRUE(writeFile(log, "x", 0600));

  // Each path came from a different call: makeDirs, writeFileAtomic and writeFile.
  for (const std::string& p : {folder, state, log}) {
    const Dacl d = readDacl(p);
    EXPECT_TRUE(d.isProtected) << p << ": rights of the parent must not flow in";
    EXPECT_EQ(d.entries, 1) << p;
    EXPECT_TRUE(d.onlyCurrentUser) << p;
  }
}

// Files written a piece at a time (the file drop's staged and received files) are private from
// their creation even in a folder that hands down wider rights.
TEST(FsWindowsTest, NewFileWithAPrivateModeIgnoresTheFolder) {
  TempDir dir;
  auto made = File::createNew(dir.file("send-1"), 0600);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE((*made)->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  ASSERT_TRUE((*made)->close());
  // Holds under Wine too, which reads a DACL back from the Unix permission bits it chose.
  EXPECT_FALSE(readDacl(dir.file("send-1")).othersAllowed);
  if (!systemKeepsDacls(dir.str())) {
    GTEST_SKIP() << "this system does not keep file DACLs (Wine): the exact entries are not checked";
  }
  const Dacl d = readDacl(dir.file("send-1"));
  EXPECT_TRUE(d.isProtected);
  EXPECT_EQ(d.entries, 1);
  EXPECT_TRUE(d.onlyCurrentUser);

  // The same folder with a shared mode shows that the protection above comes from 0600 and not
  // from the folder.
  auto shared = File::createNew(dir.file("shared"), 0644);
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_TRUE((*shared)->close());
  EXPECT_FALSE(readDacl(dir.file("shared")).isProtected);
}

TEST(FsWindowsTest, RewritingAFileWithAPrivateModeMakesItPrivate) {
  TempDir dir;
  if (!systemKeepsDacls(dir.str())) {
    GTEST_SKIP() << "this system does not keep file DACLs (Wine without extended attributes)";
  }
  const std::string path = dir.file("korvane0.conf");
  ASSERT_TRUE(writeFile(path, "old", 0644));
  // Rules out a file protected from the start, which would let the later checks pass without the
  // rewrite changing anything.
  EXPECT_FALSE(readDacl(path).isProtected);
  // CreateFileW ignores the descriptor it is given when the file already exists, so a rewrite has
  // to set the rights separately.
  ASSERT_TRUE(writeFile(path, "[Interface]", 0600));
  const Dacl d = readDacl(path);
  EXPECT_TRUE(d.isProtected);
  EXPECT_TRUE(d.onlyCurrentUser);
  // The fallback differs from the content, so a failed read fails the comparison.
  EXPECT_EQ(readFile(path).value_or("?"), "[Interface]");
}

}  // namespace
}  // namespace korvane::platform
