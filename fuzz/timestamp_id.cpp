// Timestamps from the database and numeric ids from paths. A parsed timestamp printed as SQL text
// parses back to the same instant (rounded to microseconds) and prints the same again; printed as
// RFC 3339 in UTC it parses back exactly. Ids accept plain decimals up to 2^64 - 1 only, and the
// path form answers 400 "invalid id" for everything else.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common.hpp"
#include "pkg/req/path_id.hpp"
#include "platform/timestamp.hpp"
#include "support/recorder.hpp"

namespace {

using quillon::Timestamp;

void checkTimestamp(std::string_view text) {
  auto t = Timestamp::ParseSql(text);
  if (!t) return;
  const std::string sql = t->SqlText();
  auto back = Timestamp::ParseSql(sql);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->SqlText() == sql);
  FUZZ_CHECK(back->Nanosecond() % 1000 == 0);
  // Rounded to the nearest microsecond: at most 500 ns apart.
  const __int128 a = static_cast<__int128>(t->UnixSeconds()) * 1'000'000'000 + t->Nanosecond();
  const __int128 b =
      static_cast<__int128>(back->UnixSeconds()) * 1'000'000'000 + back->Nanosecond();
  FUZZ_CHECK(a - b <= 500 && b - a <= 500);
  if (t->Nanosecond() % 1000 == 0) FUZZ_CHECK(*back == *t);

  // RFC 3339 writes years 1 to 9999 only in a form the SQL reader takes.
  const std::string rfc = t->UTC().RFC3339();
  const bool plain_year = rfc.size() >= 5 && rfc[4] == '-' && rfc[0] != '-' && rfc[0] != '0';
  if (!plain_year && !t->IsZero()) return;
  auto from_rfc = Timestamp::ParseSql(rfc);
  FUZZ_CHECK(from_rfc.has_value());
  FUZZ_CHECK(*from_rfc == *t);
}

void checkId(std::string_view text) {
  const auto got = quillon::req::ParseUint64(text);
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  std::uint64_t want = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
  const bool fits = digits && ec == std::errc{} && end == text.data() + text.size();
  FUZZ_CHECK(got.has_value() == fits);
  if (got) {
    FUZZ_CHECK(*got == want);
    FUZZ_CHECK(quillon::req::ParseUint64(std::to_string(*got)) == got);
  }

  quillon::testing::Recorder w;
  quillon::http::Request r = quillon::testing::NewRequest("GET", "/items/x");
  r.SetPathValue("id", std::string(text));
  const auto id = quillon::req::PathId(w, r);
  FUZZ_CHECK(id == got);
  if (got) {
    FUZZ_CHECK(!w.WroteHeader());
  } else {
    FUZZ_CHECK(w.Status() == 400);
    FUZZ_CHECK(w.Body() == "invalid id\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = quillon::fuzz::AsText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    checkTimestamp(text);
  } else {
    checkId(text);
  }
  return 0;
}
