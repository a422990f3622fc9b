// The standard log's lines while a test runs, for tests that pin what a background task logged.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace quillon::testing {

// The messages of the log lines written while it lives, without the date prefix. Lines come from
// task threads, hence the lock.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      EXPECT_TRUE(line.ends_with('\n')) << line;
      out.push_back(line.substr(20, line.size() - 21));  // "YYYY/MM/DD HH:MM:SS " in front
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillon::testing
