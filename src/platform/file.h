// Files read or written a piece at a time (received and staged files of the file drop), and a
// rename that never replaces what is already there. One thread uses a File at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace korvane::platform {

class File {
 public:
  // Makes a new file with `mode` (access rights on Windows as in fs.h); fails when anything,
  // even a dangling link, already has that name (fileExistsError() holds for that error).
  static Result<std::unique_ptr<File>> createNew(const std::string& path, int mode);
  static Result<std::unique_ptr<File>> openRead(const std::string& path);

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if close() was not called, ignoring the result.
  virtual ~File() = default;

  // At most buffer.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // All of `data`, or an error (a full disk, for one).
  virtual Status write(std::span<const std::uint8_t> data) = 0;
  // Waits until what was written is on the disk.
  virtual Status sync() = 0;
  // Starts writing what was written so far to the disk without waiting for it, and waits for
  // the part started by the call before: a long file goes to disk while more of it arrives, so
  // the final sync() has little left to do and unwritten pages stay few. Only a hint: errors
  // show in sync(). Where the system already writes back on its own (Windows) it does nothing.
  virtual void writeBack() = 0;
  virtual Status close() = 0;
};

// Moves `from` to `to` within one volume, but never over an existing file: when `to` exists
// the call fails with an error for which fileExistsError() holds and nothing changes.
Status renameNoReplace(const std::string& from, const std::string& to);

// Whether `e` says that the name was already taken.
bool fileExistsError(const Error& e);

}  // namespace korvane::platform
