// Readers of list columns: the PostgreSQL arrays of roles and project types and the jsonb list of
// texts. Other column kinds fail and leave the target alone; text and bytes read alike; what a
// reader accepts, its writer writes back into the same list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common.hpp"
#include "internal/models/string_list.hpp"
#include "pkg/enums/enums.hpp"

namespace {

namespace enums = quillon::enums;
namespace models = quillon::models;

const std::vector<std::string> kSentinel = {"SENTINEL"};

// Labels as PostgreSQL writes them without quotes: the array writer does not quote either.
bool plainLabel(const std::string& s) {
  if (s.empty() || s == "NULL") return false;
  for (unsigned char c : s)
    if (std::strchr("{}\",\\ \t\n\r\v\f", c) != nullptr || c == 0) return false;
  return true;
}

template <class Scan>
void checkArray(Scan scan, const std::string& text, std::uint8_t kind) {
  enums::Roles into = kSentinel;
  switch (kind % 6) {
    case 0:
      FUZZ_CHECK(scan(into, enums::ColumnValue{}).has_value());
      FUZZ_CHECK(!into.has_value());
      return;
    case 1:
    case 2: {
      enums::ColumnValue bytes =
          std::vector<std::byte>(reinterpret_cast<const std::byte*>(text.data()),
                                 reinterpret_cast<const std::byte*>(text.data()) + text.size());
      enums::Roles from_bytes = kSentinel;
      FUZZ_CHECK(scan(into, enums::ColumnValue{text}).has_value());
      FUZZ_CHECK(scan(from_bytes, bytes).has_value());
      FUZZ_CHECK(into == from_bytes);
      FUZZ_CHECK(into.has_value());
      for (const auto& label : *into)
        if (!plainLabel(label)) return;
      enums::Roles again;
      FUZZ_CHECK(scan(again, enums::ColumnValue{enums::Value(into)}).has_value());
      FUZZ_CHECK(again == into);
      return;
    }
    default: {
      const enums::ColumnValue other = kind % 6 == 3   ? enums::ColumnValue{std::int64_t{7}}
                                       : kind % 6 == 4 ? enums::ColumnValue{1.5}
                                                       : enums::ColumnValue{true};
      FUZZ_CHECK(!scan(into, other).has_value());
      FUZZ_CHECK(into == kSentinel);
    }
  }
}

void checkStringList(const std::string& text, bool as_bytes) {
  models::StringList list = kSentinel;
  enums::ColumnValue v{text};
  if (as_bytes)
    v = std::vector<std::byte>(reinterpret_cast<const std::byte*>(text.data()),
                               reinterpret_cast<const std::byte*>(text.data()) + text.size());
  auto scanned = models::Scan(list, v);
  if (!scanned) {
    FUZZ_CHECK(list == kSentinel);
    return;
  }
  auto written = models::Value(list);
  FUZZ_CHECK(written.has_value());
  models::StringList again = kSentinel;
  FUZZ_CHECK(models::Scan(again, enums::ColumnValue{*written}).has_value());
  // A null list is written "[]", so it comes back empty.
  FUZZ_CHECK(again == (list ? list : std::vector<std::string>{}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string text(quillon::fuzz::AsText(data + 1, size - 1));
  switch (mode % 3) {
    case 0:
      checkArray(enums::ScanRoles, text, mode / 3);
      break;
    case 1:
      checkArray(enums::ScanProjectTypes, text, mode / 3);
      break;
    default:
      checkStringList(text, (mode / 3) % 2 == 1);
      if ((mode / 3) % 4 >= 2) {  // other column kinds
        models::StringList list = kSentinel;
        FUZZ_CHECK(!models::Scan(list, enums::ColumnValue{std::int64_t{1}}).has_value());
        FUZZ_CHECK(list == kSentinel);
      }
  }
  return 0;
}
