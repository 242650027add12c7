// One running client per user: a lock on a file in the data folder, held for the life of the
// process, and a user-only file beside it where the running client leaves its panel address for
// a second start to print. Not thread-safe; used from the start-up thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvane::cmd {

inline constexpr const char* kLockFile = "korvane.lock";
inline constexpr const char* kAddressFile = "panel.addr";

class InstanceLock {
 public:
  // The lock when this is the first instance; nullopt when another process holds it.
  static Result<std::optional<InstanceLock>> acquire(const std::string& dir);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Leaves the panel address for a second start (written with permission bits 0600).
  Status publishAddress(const std::string& address) const;
  // Removes the address file, at exit.
  void withdrawAddress() const;

 private:
  InstanceLock(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_ = -1;
  std::string dir_;
};

// The first instance's panel address, waiting up to `limit` for one that is still starting.
Result<std::string> readPublishedAddress(const std::string& dir, std::chrono::milliseconds limit);

}  // namespace korvane::cmd
