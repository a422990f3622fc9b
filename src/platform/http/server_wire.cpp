#include "platform/http/server_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "platform/ascii.hpp"
#include "platform/http/response.hpp"

namespace quillon::http {

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace quillon::http

namespace quillon::http::detail {
namespace {

// The characters of a Host value: letters, digits and what a reg-name or an IP literal uses.
struct hostChars {
  constexpr hostChars(std::string_view extra) {
    for (int c = 0; c < 256; ++c)
      in[c] = ascii::IsAlnum(static_cast<unsigned char>(c)) ||
              extra.find(static_cast<char>(c)) != extra.npos;
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
  bool in[256]{};
};

constexpr hostChars isHostChar("!$%&'()*+,-.:;=[]_~");

}  // namespace

std::string_view CurrentHTTPDate() {
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != cached_at) {
    cached = FormatHTTPDate(now);
    cached_at = secs;
  }
  return cached;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::string_view item = list.substr(0, list.find(','));
    list.remove_prefix(std::min(list.size(), item.size() + 1));
    if (ascii::EqualFold(ascii::TrimOws(item), token)) return true;
  }
  return false;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return ascii::IsTokenChar(c); });
}

bool ValidHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) { return isHostChar(c); });
}

bool BodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void AppendStatusLine(std::string& out, int status) {
  const char code[] = {static_cast<char>('0' + status / 100 % 10),
                       static_cast<char>('0' + status / 10 % 10),
                       static_cast<char>('0' + status % 10)};
  out += "HTTP/1.1 ";
  out.append(code, 3);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text;  // an unknown code goes with an empty reason
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  out += name;
  out += ": ";
  const std::size_t start = out.size();
  out += ascii::TrimOws(value);
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  out += "\r\n";
}

void AppendHead(std::string& out, int status, const Headers& header) {
  AppendStatusLine(out, status);
  for (const auto& [name, value] : header.All()) AppendField(out, name, value);
  out += "\r\n";
}

std::string PlainText(Headers& h, std::string_view message) {
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body.push_back('\n');
  return body;
}

Result<Target> SplitTarget(std::string_view method, std::string_view target) {
  Target t;
  if (target == "*") {
    if (method != "OPTIONS") return Fail("asterisk target for a method other than OPTIONS");
    t.path = target;
    t.asterisk = true;
    return t;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    std::string_view scheme;
    if (ascii::StartsWithFold(rest, "http://")) {
      scheme = rest.substr(0, 7);
    } else if (ascii::StartsWithFold(rest, "https://")) {
      scheme = rest.substr(0, 8);
    } else {
      return Fail("malformed request target");
    }
    rest.remove_prefix(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    rest.remove_prefix(authority.size());
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    if (authority.empty()) return Fail("missing host in request target");
    t.host = authority;
  }
  const std::size_t q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  if (t.path.empty()) t.path = "/";
  return t;
}

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  if (addr.empty()) return ListenAddr{"", 80};
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(fmt::format("listen tcp {}: no port given", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format("listen tcp {}: an IPv6 host needs brackets", addr));
  }
  ListenAddr out{std::string(host), 0};
  if (port.empty()) return out;
  unsigned value = 0;
  const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                      [](char c) { return ascii::IsDigit(c); });
  if (digits)
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (!digits || value > 65535)
    return Fail(fmt::format("listen tcp {}: bad port {:?}", addr, port));
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace quillon::http::detail
