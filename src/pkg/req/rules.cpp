/*
 * Decides yes or no about a text: dates and blankness from the characters alone, file paths also
 * by asking the operating system. The path check falls back on the blank check when the system
 * finds nothing.
 */
#include "pkg/req/rules.hpp"

#include <sys/stat.h>

#include <string>

#include "pkg/req/utf8.hpp"

namespace quillon::req {

namespace {

bool isSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int year) {
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

}  // namespace

bool IsBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!isSpace(NextRune(text, i))) return false;
  return true;
}

bool IsFilePath(std::string_view text) {
  // A NUL would cut the name short for the system, so such a text names nothing we could stat.
  if (text.find('\0') != std::string_view::npos) return false;
  struct stat st;
  if (::stat(std::string(text).c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  // Reached when stat fails for whatever reason, so a path not yet created can pass. The blank
  // test comes first because it also catches empty text, on which back() is undefined.
  return !IsBlank(text) && text.back() != '/';
}

bool IsDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  constexpr std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p)
    for (std::size_t k = starts[p]; k < starts[p] + lengths[p]; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      parts[p] = parts[p] * 10 + (text[k] - '0');
    }
  const auto [year, month, day] = parts;
  // The month is tested before daysIn indexes its table, so month 13 never reads days[12].
  return month >= 1 && month <= 12 && day >= 1 && day <= daysIn(month, year);
}

}  // namespace quillon::req
