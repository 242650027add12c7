// For tests: whether other users of the machine are kept out of a file or folder. On Linux no
// permission bit is left for group or others; on Windows no entry of the DACL allows anyone but
// the current user, the system and the administrators. (Wine keeps no DACL of its own: it reads
// one back from the file's Unix permission bits, so the check holds there too.)
#pragma once

#include <string>

#ifdef _WIN32
#include "platform/windows/test_dacl.h"
#else
#include <sys/stat.h>
#endif

namespace korvane::platform::testing {

// "" when no other user has access to `path`, else what is wrong.
inline std::string userOnly(const std::string& path) {
#ifdef _WIN32
  const Dacl d = readDacl(path);
  if (!d.read) return path + ": DACL not readable";
  if (d.entries == 0 || d.othersAllowed) return path + ": open to other users";
  return "";
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": missing";
  if ((st.st_mode & 077) != 0) return path + ": open to group or others";
  return "";
#endif
}

}  // namespace korvane::platform::testing
