// A command runner for tests: records every command line and answers from a table instead
// of running anything. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "wg/command_runner.h"

namespace korvane::wg::testing {

class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    std::string tool;
    std::vector<std::string> args;
    // "tool arg arg ..." for reading; compare `args` for the exact arguments.
    std::string line() const {
      std::string s = tool;
      for (const auto& a : args) s += " " + a;
      return s;
    }
  };

  // Commands whose line() starts with `prefix` exit with `exitCode` and print `output`; the
  // rule added last wins. Others exit with 0 and print nothing.
  void answer(std::string prefix, int exitCode, std::string output) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(prefix), exitCode, std::move(output), {}});
  }
  // Commands starting with `prefix` cannot be run at all: the runner's error is `error`.
  void refuse(std::string prefix, std::string error) {
    std::lock_guard lock(mu_);
    rules_.push_back({std::move(prefix), 0, {}, std::move(error)});
  }

  Result<platform::ProcessResult> run(const std::string& tool, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    calls_.push_back({tool, args});
    const std::string line = calls_.back().line();
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (!line.starts_with(it->prefix)) continue;
      if (!it->error.empty()) return err(it->error);
      return platform::ProcessResult{it->exitCode, it->output};
    }
    return platform::ProcessResult{};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.line());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Rule {
    std::string prefix;
    int exitCode;
    std::string output;
    std::string error;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
};

}  // namespace korvane::wg::testing
