#include "platform/duration.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace quillon {
namespace {

// `v` in units of 10^digits, written with up to `digits` fraction digits and none trailing.
std::string scaled(std::uint64_t v, int digits) {
  std::uint64_t unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 10;
  std::string out = fmt::format("{}", v / unit);
  std::uint64_t frac = v % unit;
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  // Unsigned magnitude, so the most negative value has one too.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string sign = n < 0 ? "-" : "";

  constexpr std::uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  if (u < kMicro) return sign + fmt::format("{}ns", u);
  if (u < kMilli) return sign + scaled(u, 3) + "\u00b5s";
  if (u < kSecond) return sign + scaled(u, 6) + "ms";

  std::uint64_t seconds = u / kSecond;
  std::string rest = scaled((seconds % 60) * kSecond + u % kSecond, 9) + "s";
  if (seconds < 60) return sign + rest;
  std::uint64_t minutes = seconds / 60;
  rest = fmt::format("{}m", minutes % 60) + rest;
  if (minutes < 60) return sign + rest;
  return sign + fmt::format("{}h", minutes / 60) + rest;
}

}  // namespace quillon
