#include "platform/timestamp.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/ascii.hpp"

namespace quillon {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar with astronomical years (year 0 is 1 BC). The year is counted
// from March so that the leap day falls at the end; eras of 400 years repeat exactly.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  if (m <= 2) --y;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const int month_from_march = m > 2 ? m - 3 : m + 9;
  const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + d - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;  // 719468: days from 0000-03-01 to 1970-01-01
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
};

Civil civilFromSeconds(std::int64_t s) {
  std::int64_t days = floorDiv(s, kSecondsPerDay);
  const std::int64_t rest = s - days * kSecondsPerDay;
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int month_from_march = static_cast<int>((5 * day_of_year + 2) / 153);
  Civil c{};
  c.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  c.month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  c.year = year_of_era + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The local zone's offset from UTC in seconds at that instant (DST included), straight from
// the C library.
long zoneOffset(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// localtime_r takes glibc's process-wide zone lock on every call, and a list answer formats a
// hundred timestamps; the rows carry the same instants request after request. So each thread
// remembers the offsets it has looked up, one entry per second. glibc itself changes zone only
// when tzset() runs after TZ changed, which also renames the zone: entries are kept while TZ
// (setenv keeps one string per value, so the pointer names it) and the names tzset set are the
// ones they were found under. Only tests change the zone of a running process.
class OffsetCache {
 public:
  long At(std::int64_t seconds) {
    const Zone now{getenv("TZ"), tzname[0], tzname[1], timezone};
    if (!(now == zone_)) {
      entries_.fill(Entry{});
      zone_ = now;
    }
    Entry& e = entries_[slot(seconds)];
    if (!e.filled || e.seconds != seconds) {
      e = Entry{seconds, static_cast<std::int32_t>(zoneOffset(seconds)), true};
    }
    return e.offset;
  }

 private:
  struct Zone {
    const char* tz = nullptr;
    const char* standard = nullptr;
    const char* daylight = nullptr;
    long west = 0;
    bool operator==(const Zone&) const = default;
  };
  struct Entry {
    std::int64_t seconds = 0;
    std::int32_t offset = 0;
    bool filled = false;
  };
  static constexpr std::size_t kEntries = 1024;  // 16 KiB a thread

  // Fibonacci hashing: neighbouring seconds and seconds a round number apart spread out.
  static std::size_t slot(std::int64_t seconds) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(seconds) * 0x9E3779B97F4A7C15ULL) >>
                                    54);
  }

  Zone zone_;
  std::array<Entry, kEntries> entries_{};
};

long localOffset(std::int64_t seconds) {
  thread_local OffsetCache cache;
  return cache.At(seconds);
}

// `v` in decimal, left-padded with zeros to at least `width` digits; returns the end.
char* writeDigits(char* p, std::uint64_t v, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Digits of a fraction of a second without trailing zeros, "" when zero.
std::string fraction(std::int64_t value, int width) {
  if (value == 0) return {};
  std::string digits = fmt::format(".{:0{}d}", value, width);
  while (digits.back() == '0') digits.pop_back();
  return digits;
}

// A small cursor over the text being parsed.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return s_.empty(); }
  bool Eat(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool Eat(std::string_view word) {
    if (!s_.starts_with(word)) return false;
    s_.remove_prefix(word.size());
    return true;
  }
  // Between min and max decimal digits; their value and how many were read.
  std::optional<std::pair<std::int64_t, int>> Digits(int min, int max) {
    std::int64_t v = 0;
    int n = 0;
    while (n < max && !s_.empty() && ascii::IsDigit(s_.front())) {
      v = v * 10 + (s_.front() - '0');
      s_.remove_prefix(1);
      ++n;
    }
    if (n < min) return std::nullopt;
    return std::pair{v, n};
  }
  std::optional<int> Two() {
    auto d = Digits(2, 2);
    if (!d) return std::nullopt;
    return static_cast<int>(d->first);
  }

 private:
  std::string_view s_;
};

}  // namespace

Timestamp Timestamp::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnix(floorDiv(ns, 1'000'000'000),
                  static_cast<std::int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000),
                  true);
}

Timestamp Timestamp::FromUnixMicros(std::int64_t micros, bool local) {
  const std::int64_t s = floorDiv(micros, 1'000'000);
  return FromUnix(s, static_cast<std::int32_t>((micros - s * 1'000'000) * 1000), local);
}

Timestamp Timestamp::FromUnix(std::int64_t seconds, std::int32_t nanos, bool local) {
  Timestamp t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.local_ = local;
  return t;
}

Timestamp Timestamp::MidnightUTC(int year, int month, int day) {
  return FromUnix(daysFromCivil(year, month, day) * kSecondsPerDay, 0, false);
}

Result<Timestamp> Timestamp::ParseSql(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("cannot parse timestamp {:?}", text)); };
  Reader r(text);
  auto year = r.Digits(4, 9);
  if (!year || !r.Eat('-')) return bad();
  auto month = r.Two();
  if (!month || !r.Eat('-')) return bad();
  auto day = r.Two();
  if (!day || !(r.Eat(' ') || r.Eat('T'))) return bad();
  auto hour = r.Two();
  if (!hour || !r.Eat(':')) return bad();
  auto minute = r.Two();
  if (!minute || !r.Eat(':')) return bad();
  auto second = r.Two();
  if (!second) return bad();
  std::int64_t nanos = 0;
  if (r.Eat('.')) {
    auto frac = r.Digits(1, 9);
    if (!frac) return bad();
    nanos = frac->first;
    for (int i = frac->second; i < 9; ++i) nanos *= 10;
  }
  long offset = 0;
  if (!r.Eat('Z')) {
    const bool west = r.Eat('-');
    if (!west && !r.Eat('+')) return bad();
    auto oh = r.Two();
    if (!oh) return bad();
    int om = 0, os = 0;
    if (r.Eat(':')) {
      auto m = r.Two();
      if (!m) return bad();
      om = *m;
      if (r.Eat(':')) {
        auto s = r.Two();
        if (!s) return bad();
        os = *s;
      }
    }
    if (om > 59 || os > 59) return bad();
    offset = (*oh * 3600L + om * 60L + os) * (west ? -1 : 1);
  }
  std::int64_t y = year->first;
  if (r.Eat(" BC")) y = 1 - y;  // 1 BC is year 0
  if (!r.Done() || year->first == 0) return bad();
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(y, *month) || *hour > 23 ||
      *minute > 59 || *second > 59)
    return bad();

  const std::int64_t seconds = daysFromCivil(y, *month, *day) * kSecondsPerDay + *hour * 3600 +
                               *minute * 60 + *second - offset;
  return FromUnix(seconds, static_cast<std::int32_t>(nanos), true);
}

std::string Timestamp::RFC3339() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  const long offset = local_ ? localOffset(seconds_) : 0;
  const Civil c = civilFromSeconds(seconds_ + offset);
  // Longest form: a 12-digit signed year, "-MM-DDTHH:MM:SS", ".nnnnnnnnn" and "+HH:MM".
  char buf[48];
  char* p = buf;
  if (c.year < 0) {
    *p++ = '-';  // as {:04d} writes it: the sign counts towards the width
    p = writeDigits(p, static_cast<std::uint64_t>(-c.year), 3);
  } else {
    p = writeDigits(p, static_cast<std::uint64_t>(c.year), 4);
  }
  *p++ = '-';
  p = writeDigits(p, static_cast<unsigned>(c.month), 2);
  *p++ = '-';
  p = writeDigits(p, static_cast<unsigned>(c.day), 2);
  *p++ = 'T';
  p = writeDigits(p, static_cast<unsigned>(c.hour), 2);
  *p++ = ':';
  p = writeDigits(p, static_cast<unsigned>(c.minute), 2);
  *p++ = ':';
  p = writeDigits(p, static_cast<unsigned>(c.second), 2);
  std::string out(buf, p);
  if (nanos_ > 0 && nanos_ < 1'000'000'000) {
    p = buf;
    *p++ = '.';
    p = writeDigits(p, static_cast<unsigned>(nanos_), 9);
    while (p[-1] == '0') --p;
    out.append(buf, p);
  } else {
    out += fraction(nanos_, 9);  // outside the documented range: the general form
  }
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  long minutes = offset / 60;  // a seconds part of old local mean times is dropped
  p = buf;
  *p++ = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  p = writeDigits(p, static_cast<std::uint64_t>(minutes / 60), 2);
  *p++ = ':';
  p = writeDigits(p, static_cast<std::uint64_t>(minutes % 60), 2);
  out.append(buf, p);
  return out;
}

std::string Timestamp::SqlText() const {
  // Round to microseconds the way the server would, ties to even.
  std::int64_t seconds = seconds_;
  std::int64_t micros = nanos_ / 1000;
  const int rest = nanos_ % 1000;
  if (rest > 500 || (rest == 500 && micros % 2 == 1)) ++micros;
  if (micros == 1'000'000) {
    micros = 0;
    ++seconds;
  }
  const Civil c = civilFromSeconds(seconds);
  const bool bc = c.year <= 0;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00{}", bc ? 1 - c.year : c.year,
                     c.month, c.day, c.hour, c.minute, c.second, fraction(micros, 6),
                     bc ? " BC" : "");
}

}  // namespace quillon
