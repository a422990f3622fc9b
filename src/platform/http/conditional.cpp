#include "platform/http/conditional.hpp"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "platform/ascii.hpp"

namespace quillon::http {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date field by field; any mismatch sets `ok` false and the rest is skipped.
struct Cursor {
  std::string_view rest;
  bool ok = true;

  void lit(std::string_view s) {
    if (ok && rest.starts_with(s)) {
      rest.remove_prefix(s.size());
    } else {
      ok = false;
    }
  }
  // Exactly `n` digits, or a space then n-1 digits when `padded`.
  int digits(std::size_t n, bool padded = false) {
    int v = 0;
    for (std::size_t i = 0; ok && i < n; ++i) {
      const unsigned char c = i < rest.size() ? rest[i] : '\0';
      if (padded && i == 0 && c == ' ') continue;
      ok = ascii::IsDigit(c);
      v = v * 10 + (c - '0');
    }
    if (!ok) return 0;
    rest.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  int oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (rest.starts_with(names[i])) {
        rest.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  // hh:mm:ss; a leap second (60) is allowed, as the grammar allows it.
  seconds timeOfDay() {
    const int h = digits(2);
    lit(":");
    const int m = digits(2);
    lit(":");
    const int s = digits(2);
    if (h > 23 || m > 59 || s > 60) ok = false;
    return hours(h) + minutes(m) + seconds(s);
  }
};

std::optional<Seconds> toInstant(int y, int month, int d, seconds tod) {
  const year_month_day date{year(y), std::chrono::month(static_cast<unsigned>(month + 1)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  // Only instants the system clock can hold: anything later would overflow its nanoseconds once
  // formatted or compared as a time point.
  const Seconds t = sys_days(date) + tod;
  if (t < ceil<seconds>(system_clock::time_point::min()) ||
      t > floor<seconds>(system_clock::time_point::max()))
    return std::nullopt;
  return t;
}

std::optional<Seconds> imfFixdate(std::string_view v) {
  Cursor c{v};
  c.oneOf(kDays);
  c.lit(", ");
  const int d = c.digits(2);
  c.lit(" ");
  const int m = c.oneOf(kMonths);
  c.lit(" ");
  const int y = c.digits(4);
  c.lit(" ");
  const seconds tod = c.timeOfDay();
  c.lit(" GMT");
  if (!c.ok || !c.rest.empty()) return std::nullopt;
  return toInstant(y, m, d, tod);
}

std::optional<Seconds> rfc850(std::string_view v, Seconds now) {
  Cursor c{v};
  c.oneOf(kLongDays);
  c.lit(", ");
  const int d = c.digits(2);
  c.lit("-");
  const int m = c.oneOf(kMonths);
  c.lit("-");
  const int yy = c.digits(2);
  c.lit(" ");
  const seconds tod = c.timeOfDay();
  c.lit(" GMT");
  if (!c.ok || !c.rest.empty()) return std::nullopt;
  const int this_year = static_cast<int>(year_month_day(floor<days>(now)).year());
  int y = this_year - this_year % 100 + yy;
  if (y > this_year + 50) y -= 100;
  return toInstant(y, m, d, tod);
}

std::optional<Seconds> asctime(std::string_view v) {
  Cursor c{v};
  c.oneOf(kDays);
  c.lit(" ");
  const int m = c.oneOf(kMonths);
  c.lit(" ");
  const int d = c.digits(2, /*padded=*/true);
  c.lit(" ");
  const seconds tod = c.timeOfDay();
  c.lit(" ");
  const int y = c.digits(4);
  if (!c.ok || !c.rest.empty()) return std::nullopt;
  return toInstant(y, m, d, tod);
}

// etagc: "!", then "#" to "~", then every byte from 0x80 up.
bool isTagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

// The entity-tag at the start of `s`, or empty when there is none; `s` moves past it.
std::string_view takeTag(std::string_view& s) {
  std::size_t i = s.starts_with("W/") ? 2 : 0;
  if (i >= s.size() || s[i] != '"') return {};
  std::size_t end = i + 1;
  while (end < s.size() && isTagChar(static_cast<unsigned char>(s[end]))) ++end;
  if (end >= s.size() || s[end] != '"') return {};
  std::string_view tag = s.substr(0, end + 1);
  s.remove_prefix(end + 1);
  return tag;
}

std::string_view opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// 1*DIGIT as a non-negative count that sticks at the largest value instead of overflowing.
std::optional<std::int64_t> position(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (unsigned char c : s) {
    if (!ascii::IsDigit(c)) return std::nullopt;
    const int digit = c - '0';
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

// Several field lines of one list field read as one list.
std::string joined(const Headers& h, std::string_view name) {
  std::string out;
  for (const std::string& v : h.Values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The value of a field that takes a single value: nullopt when absent or given more than once.
std::optional<std::string> single(const Headers& h, std::string_view name) {
  std::vector<std::string> values = h.Values(name);
  if (values.size() != 1) return std::nullopt;
  return std::move(values.front());
}

}  // namespace

std::optional<Seconds> ParseHTTPDate(std::string_view value, Seconds now) {
  value = ascii::TrimOws(value);
  if (auto t = imfFixdate(value)) return t;
  if (auto t = rfc850(value, now)) return t;
  return asctime(value);
}

bool ValidEntityTag(std::string_view value) { return !takeTag(value).empty() && value.empty(); }

bool NoneMatchHits(std::string_view list, std::string_view etag) {
  list = ascii::TrimOws(list);
  if (list == "*") return true;
  if (etag.empty()) return false;
  bool hit = false, any = false;
  // #entity-tag: elements between commas, empty ones allowed, each one tag and white space.
  while (!list.empty()) {
    list = ascii::TrimLeft(list, ascii::kOws);
    if (list.starts_with(',')) {
      list.remove_prefix(1);
      continue;
    }
    if (list.empty()) break;
    std::string_view tag = takeTag(list);
    if (tag.empty()) return false;
    any = true;
    hit = hit || opaque(tag) == opaque(etag);
    list = ascii::TrimLeft(list, ascii::kOws);
    if (!list.empty() && !list.starts_with(',')) return false;
  }
  return any && hit;
}

RangeRequest ParseRange(std::string_view value, std::int64_t size) {
  using Kind = RangeRequest::Kind;
  value = ascii::TrimOws(value);
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos || !ascii::EqualFold(value.substr(0, eq), "bytes")) return {};
  std::string_view set = value.substr(eq + 1);
  std::size_t count = 0;
  RangeRequest one;
  // A comma-separated list of ranges: empty elements are allowed, at least one must be there.
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    std::string_view range = ascii::TrimOws(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
    if (range.empty()) continue;
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return {};
    std::string_view first = range.substr(0, dash), last = range.substr(dash + 1);
    RangeRequest r;
    if (first.empty()) {  // the final n bytes
      auto n = position(last);
      if (!n) return {};
      if (*n == 0 || size == 0) {
        r.Which = Kind::kUnsatisfiable;
      } else {
        r = {Kind::kOne, {size - std::min(*n, size), size - 1}};
      }
    } else {
      auto a = position(first);
      if (!a) return {};
      std::int64_t b = std::numeric_limits<std::int64_t>::max();
      if (!last.empty()) {
        auto parsed = position(last);
        if (!parsed || *parsed < *a) return {};
        b = *parsed;
      }
      if (*a >= size) {
        r.Which = Kind::kUnsatisfiable;
      } else {
        r = {Kind::kOne, {*a, std::min(b, size - 1)}};
      }
    }
    // Every element is still checked: one malformed element voids the whole field.
    if (++count == 1) one = r;
  }
  if (count == 0) return {};
  if (count > 1) return {Kind::kSeveral, {}};
  return one;
}

bool IfRangeHolds(std::string_view value, const Validators& current, Seconds now) {
  value = ascii::TrimOws(value);
  // A tag begins with a quote or W/; anything else can only be a date.
  if (value.starts_with('"') || value.starts_with("W/")) {
    if (!ValidEntityTag(value) || value.starts_with("W/")) return false;
    return !current.ETag.empty() && !current.ETag.starts_with("W/") && value == current.ETag;
  }
  auto date = ParseHTTPDate(value, now);
  return date && current.LastModified && *date == *current.LastModified;
}

Decision Decide(const Headers& request, std::string_view method, const Validators& current,
                std::int64_t size, bool ranges, Seconds now) {
  using Kind = Decision::Kind;
  if (request.Has("If-None-Match")) {
    if (NoneMatchHits(joined(request, "If-None-Match"), current.ETag))
      return {Kind::kNotModified, {}};
  } else if (auto since = single(request, "If-Modified-Since"); since && current.LastModified) {
    // A date in the future is no valid date, and a copy from then would skip every change.
    auto date = ParseHTTPDate(*since, now);
    if (date && *date <= now && *current.LastModified <= *date) return {Kind::kNotModified, {}};
  }
  if (method != "GET" || !ranges || !request.Has("Range")) return {Kind::kWhole, {}};
  if (request.Has("If-Range")) {
    auto if_range = single(request, "If-Range");
    if (!if_range || !IfRangeHolds(*if_range, current, now)) return {Kind::kWhole, {}};
  }
  auto range = single(request, "Range");
  if (!range) return {Kind::kWhole, {}};  // several Range lines are several ranges
  const RangeRequest parsed = ParseRange(*range, size);
  switch (parsed.Which) {
    case RangeRequest::Kind::kOne:
      return {Kind::kPartial, parsed.Range};
    case RangeRequest::Kind::kUnsatisfiable:
      return {Kind::kUnsatisfiable, {}};
    case RangeRequest::Kind::kIgnored:
    case RangeRequest::Kind::kSeveral:
      break;
  }
  return {Kind::kWhole, {}};
}

}  // namespace quillon::http
