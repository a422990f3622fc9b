/*
 * Hands a route to its router, then splits the same pattern into method and path to build one
 * console line. The badge and the path both depend on ColorsEnabled, whose answer sits in one
 * atomic shared by all threads: undecided until first use, then kept until ForceColors replaces
 * it.
 */
#include "pkg/logs/logs.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/ascii.hpp"

namespace quillon::logs {
namespace {

constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBadgeClose = "\x1b[22;0;0m";

enum ColorState : int { kUndecided, kOn, kOff };
std::atomic<int> color_state{kUndecided};

// getenv gives null for an unset variable, so each pointer is tested before it is read. An unset
// TERM counts as able to show colours.
bool detectColors() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

// Bold, then the text colour and the background of the method's badge.
std::string_view badgeOpen(std::string_view method) {
  if (method == "GET" || method == "POST") return "\x1b[1;97;42m";
  if (method == "PUT" || method == "PATCH") return "\x1b[1;30;43m";
  if (method == "DELETE") return "\x1b[1;97;41m";
  return "\x1b[1;97;44m";
}

}  // namespace

bool ColorsEnabled() {
  int state = color_state.load();
  if (state == kUndecided) {
    state = detectColors() ? kOn : kOff;
    int expected = kUndecided;
    // Another thread may have decided, or ForceColors stored a choice, since the load above. The
    // exchange then fails and puts the stored value in `expected`, which wins over the detection
    // made here.
    if (!color_state.compare_exchange_strong(expected, state)) state = expected;
  }
  return state == kOn;
}

void ForceColors(std::optional<bool> on) { color_state.store(!on ? kUndecided : *on ? kOn : kOff); }

std::string methodBadge(std::string_view method) {
  std::string text = " " + std::string(method);
  // "GET" starts as 4 characters, grows to 7 and ends as 8 with the closing space. "OPTIONS" is
  // already 8 here, is not cut, and ends as 9.
  if (text.size() < 7) text.append(7 - text.size(), ' ');
  text.push_back(' ');
  if (!ColorsEnabled()) return text;
  return std::string(badgeOpen(method)) + text + std::string(kBadgeClose);
}

void RouteLog(http::Router& router, std::string_view pattern, http::Handler handler) {
  router.Handle(pattern, std::move(handler));

  std::string_view p = ascii::Trim(pattern, ascii::kSpace);
  std::string method = "ANY";
  std::string_view path = p;
  // "get  /users" prints as GET and "/users"; a pattern without a space, such as "/users", keeps
  // ANY and is all path.
  if (auto space = p.find(' '); space != std::string_view::npos) {
    method = ascii::Upper(p.substr(0, space));
    path = ascii::Trim(p.substr(space + 1), ascii::kSpace);
  }

  std::string line = methodBadge(method) + " ";
  if (ColorsEnabled()) {
    line.append(kBlue).append(path).append(kReset);
  } else {
    line.append(path);
  }
  line.push_back('\n');
  // One write, so lines of concurrent callers never interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quillon::logs
