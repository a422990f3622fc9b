// The standard log: standard error, one whole line per call, local date and time in front.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace quillon::log {

// Writes "YYYY/MM/DD HH:MM:SS " + message (+ a line feed unless it ends in one) in one write.
// Control characters and malformed UTF-8 in the message are written as escapes, so one call is
// always one line.
void Print(std::string_view message);

// `text` with C0 and C1 control characters, DEL and bytes that are not UTF-8 escaped as \n, \t,
// \x1b, \u009b and the like; printable text, other UTF-8 and backslashes are kept.
std::string EscapeControls(std::string_view text);
// The same, appended to `out`.
void AppendEscaped(std::string& out, std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Redirects finished lines (prefix and line feed included); an empty function restores stderr.
// For tests.
void SetSink(std::function<void(std::string_view line)> sink);

// The local-time prefix for `now`, exposed for tests and the statement log.
std::string Prefix();

}  // namespace quillon::log
