// What the sockets of this platform need from its files to send their pages without a copy
// through the program (sendfile).
#pragma once

#include "platform/file.h"

namespace korvane::platform::linux_detail {

// The descriptor of a file this platform opened; -1 for any other File.
int fileDescriptor(File& file);

}  // namespace korvane::platform::linux_detail
