// Reads the panel's event stream on a task of its own and collects the snapshots it carries;
// the test can hold the reader back (a slow client) and make it go away.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace korvane::ui::testing {

class EventReader {
 public:
  EventReader(int port, std::string path) {
    thread_ = std::thread([this, port, path = std::move(path)] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::seconds(60));
      auto res = c.Get(path, [&](const char* data, std::size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !held_ || leave_; });
        if (leave_) return false;
        buffer_.append(data, n);
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          std::string block = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (block.starts_with("data: ")) events_.push_back(block.substr(6));
        }
        cv_.notify_all();
        return true;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
      if (res) contentType_ = res->get_header_value("Content-Type");
      cv_.notify_all();
    });
  }
  ~EventReader() {
    leave();
    thread_.join();
  }

  void hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  // The client goes away at its next read.
  void leave() {
    std::lock_guard lock(mu_);
    leave_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits until `n` events have arrived (false at the limit).
  bool waitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // The "error" of the snapshot in event i ("" when absent).
  std::string errorOf(std::size_t i) const {
    std::lock_guard lock(mu_);
    auto j = json::parse(events_.at(i));
    if (!j || !j->contains("error")) return {};
    return (*j)["error"].get<std::string>();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::string buffer_;
  std::string contentType_;
  bool held_ = false;
  bool leave_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace korvane::ui::testing
