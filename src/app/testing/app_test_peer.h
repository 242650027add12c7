// Reaches the App's internal steps from tests, so each can be checked on its own.
#pragma once

#include <string>

#include "app/app.h"

namespace korvane::app {

class AppTestPeer {
 public:
  static void publish(App& app) { app.publish(); }
  static Error fail(App& app, const std::string& message) { return app.fail(message); }
  static std::size_t subscribers(App& app) {
    std::lock_guard lock(app.mu_);
    return app.subs_.size();
  }
};

}  // namespace korvane::app
