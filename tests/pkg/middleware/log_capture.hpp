// Collects standard-log lines, without their date-and-time prefix, while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace quillon::middleware {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
      lines_.emplace_back(line.size() >= 20 ? line.substr(20) : line);
    });
  }
  void TearDown() override { log::SetSink({}); }

  std::vector<std::string> lines_;
};

}  // namespace quillon::middleware
