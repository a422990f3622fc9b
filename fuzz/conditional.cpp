// Range, entity-tag and HTTP-date parsing: a range given is always inside the representation and
// reads back as itself, a date read prints as a date that reads back the same, and the order of
// the conditions never yields a range for a HEAD.
#include "platform/http/conditional.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common.hpp"
#include "platform/http/response.hpp"

namespace {

using namespace quillon::http;

}  // namespace

// Input: eight bytes of representation size (the sign bit dropped), then the field value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Mostly small sizes, so ranges land inside and at the edges as often as past them.
  const std::int64_t length =
      static_cast<std::int64_t>((raw & 1) ? (raw >> 1) : ((raw >> 1) % 4096));
  const auto value = quillon::fuzz::AsText(data + 8, size - 8);
  const Seconds now{std::chrono::seconds(1'800'000'000)};

  const RangeRequest r = ParseRange(value, length);
  if (r.Which == RangeRequest::Kind::kOne) {
    FUZZ_CHECK(0 <= r.Range.First && r.Range.First <= r.Range.Last && r.Range.Last < length);
    const std::string again =
        "bytes=" + std::to_string(r.Range.First) + "-" + std::to_string(r.Range.Last);
    FUZZ_CHECK(ParseRange(again, length) == r);
  }
  if (length == 0) FUZZ_CHECK(r.Which != RangeRequest::Kind::kOne);

  if (auto date = ParseHTTPDate(value, now)) {
    const std::string printed = FormatHTTPDate(*date);
    FUZZ_CHECK(ParseHTTPDate(printed, now) == date);
  }

  if (ValidEntityTag(value)) {
    FUZZ_CHECK(NoneMatchHits(value, value));
    FUZZ_CHECK(NoneMatchHits(std::string(value) + ", \"other\"", value));
    FUZZ_CHECK(IfRangeHolds(value, {value, std::nullopt}, now) == !value.starts_with("W/"));
  }

  Headers h;
  h.Add("Range", std::string(value));
  h.Add("If-Range", std::string(value));
  h.Add("If-None-Match", std::string(value));
  const Validators current{"\"a\"", now};
  const Decision head = Decide(h, "HEAD", current, length, true, now);
  FUZZ_CHECK(head.Which == Decision::Kind::kWhole || head.Which == Decision::Kind::kNotModified);
  const Decision get = Decide(h, "GET", current, length, true, now);
  if (get.Which == Decision::Kind::kPartial) FUZZ_CHECK(get.Range.Last < length);
  return 0;
}
