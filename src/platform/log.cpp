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

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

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

// Whether `s` holds only printable ASCII: the common line, passed on as it is.
bool plainAscii(std::string_view s) {
  for (char c : s)
    if (!ascii::IsPrint(c)) return false;
  return true;
}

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

void AppendEscaped(std::string& out, std::string_view text) {
  if (plainAscii(text)) {
    out.append(text);
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (ascii::IsPrint(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto [rune, n] = utf8::Decode(text, i);
      if (n == 0) {  // an ill-formed byte is escaped alone
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (rune < 0xA0) {  // C1 controls are still control codes to a terminal
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c >= '\a' && c <= '\r') {  // \a \b \t \n \v \f \r, as C writes them
      out.push_back('\\');
      out.push_back("abtnvfr"[c - '\a']);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
    ++i;
  }
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

void Print(std::string_view message) {
  std::string line = Prefix();
  // Outside input (paths, names, error texts) must not start lines or drive the terminal.
  if (message.ends_with('\n')) message.remove_suffix(1);
  AppendEscaped(line, message);
  line.push_back('\n');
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
