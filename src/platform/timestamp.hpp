// Instants as the entities carry them: nanoseconds, shown in UTC or in the process's local zone.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quillon {

// A value type. The default value is the unset timestamp, 0001-01-01T00:00:00Z. Comparison looks
// at the instant only, not at the zone it is shown in.
class Timestamp {
 public:
  Timestamp() = default;

  // The service clock at full resolution, shown in the local zone.
  static Timestamp Now();
  // Microseconds since 1970-01-01T00:00:00Z, shown in the local zone or in UTC.
  static Timestamp FromUnixMicros(std::int64_t micros, bool local = true);
  // Seconds since the epoch and a nanosecond part in [0, 1e9).
  static Timestamp FromUnix(std::int64_t seconds, std::int32_t nanos, bool local = true);
  // Midnight UTC of a calendar date (a date-only value such as "2024-05-01").
  static Timestamp MidnightUTC(int year, int month, int day);
  // A timestamptz in PostgreSQL's ISO output ("2024-05-01 10:20:30.123456+02", offsets
  // "+05:30" and "+00:53:28", an optional " BC"), shown in the local zone.
  static Result<Timestamp> ParseSql(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  bool IsLocal() const { return local_; }
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanosecond() const { return nanos_; }
  Timestamp UTC() const { return WithZone(false); }
  Timestamp Local() const { return WithZone(true); }

  // "2024-05-01T10:20:30.1234Z" or "...+02:00": fraction of up to nine digits without trailing
  // zeros, none when zero; the offset is the one the local zone had at that instant. An unset
  // timestamp is always "0001-01-01T00:00:00Z".
  std::string RFC3339() const;
  // The instant in UTC, rounded to the database's microseconds: "2024-05-01 08:20:30.123457+00".
  std::string SqlText() const;

  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  // 0001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr std::int64_t kZeroSeconds = -62135596800;

  Timestamp WithZone(bool local) const {
    Timestamp t = *this;
    t.local_ = local;
    return t;
  }

  std::int64_t seconds_ = kZeroSeconds;
  std::int32_t nanos_ = 0;
  bool local_ = false;
};

}  // namespace quillon
