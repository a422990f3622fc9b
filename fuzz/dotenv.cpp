// The .env parser: no crash on any text, and what it reads back out of a file it wrote itself
// (every value single-quoted, one per line) is exactly what it read the first time.
#include "config/dotenv.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"

namespace {

using quillon::config::EnvPairs;
using quillon::config::ParseDotenv;

// Single quotes keep a value verbatim, but the parser ends them at a quote not preceded by a
// backslash and folds CRLF to LF, so values with a quote, a final backslash or a CRLF have no
// single-quoted spelling.
bool singleQuotable(const std::string& v) {
  return v.find('\'') == std::string::npos && !v.ends_with('\\') &&
         v.find("\r\n") == std::string::npos;
}

std::string render(const EnvPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) out += name + "='" + value + "'\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quillon::fuzz::AsText(data, size);
  auto parsed = ParseDotenv(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty());
    return 0;
  }
  for (const auto& [name, value] : *parsed) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of("=:\n#") == std::string::npos);
    FUZZ_CHECK(name.front() != ' ' && name.front() != '\t' && name.back() != ' ' &&
               name.back() != '\t');
    if (!singleQuotable(value)) return 0;
    // Names may hold blanks, so "export export A" is a name, which reads back as "A".
    if (name.size() > 6 && name.starts_with("export") &&
        std::string_view(" \t\r\v\f").find(name[6]) != std::string_view::npos)
      return 0;
  }
  auto again = ParseDotenv(render(*parsed));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
