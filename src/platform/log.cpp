#include "platform/log.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quillon::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}
std::atomic<bool> sink_set{false};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string Prefix() {
  // localtime_r takes glibc's zone lock; one conversion per thread per second keeps request
  // logging from serialising on it.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

void Print(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // One write of at most PIPE_BUF bytes reaches a pipe or a file whole, so the common line needs
  // no lock; request logging from every thread would otherwise queue on it.
  if (!sink_set.load(std::memory_order_acquire) && line.size() <= PIPE_BUF) {
    writeAll(STDERR_FILENO, line);
    return;
  }
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void Fatal(std::string_view message) {
  Print(message);
  std::fflush(nullptr);  // stdout is buffered; _Exit would drop it
  std::_Exit(1);
}

void SetSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  sink_set.store(static_cast<bool>(s), std::memory_order_release);
  sink() = std::move(s);
}

}  // namespace quillon::log
