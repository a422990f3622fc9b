// Human-readable elapsed times for log lines: "1.532ms", "2m3.5s".
#pragma once

#include <chrono>
#include <string>

namespace quillon {

// The largest fitting unit of ns, µs, ms and s, with hours and minutes in front from one
// minute on; the fraction has no trailing zeros and zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillon
