// Conditional and range requests: validators, HTTP dates, a single byte range, and the order in
// which a GET or HEAD weighs them. Pure functions over header values; nothing here does I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/headers.hpp"

namespace quillon::http {

using Seconds = std::chrono::sys_seconds;

// Any of the three HTTP-date forms (IMF-fixdate, RFC 850, asctime); anything else is nullopt.
// A two-digit RFC 850 year more than 50 years after `now` is taken from the century before.
std::optional<Seconds> ParseHTTPDate(std::string_view value, Seconds now);

// Whether `value` is one entity-tag: W/ optional, then a quoted string of tag characters.
bool ValidEntityTag(std::string_view value);

// If-None-Match: whether "*" or any tag of the list equals `etag` by weak comparison (the W/
// prefixes ignored). A malformed list matches nothing; an empty `etag` matches only "*".
bool NoneMatchHits(std::string_view list, std::string_view etag);

// Bytes First..Last of a representation, both inclusive.
struct ByteRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;
  std::int64_t Length() const { return Last - First + 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
  enum class Kind {
    kIgnored,        // absent, another unit, or not valid range syntax: serve the whole
    kOne,            // one satisfiable range, clipped to the representation
    kSeveral,        // more than one range
    kUnsatisfiable,  // one range that starts past the end, or an empty suffix
  };
  Kind Which = Kind::kIgnored;
  ByteRange Range;  // for kOne
  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

// A Range field against a representation of `size` bytes. Positions past 2^63 count as past
// the end; they never overflow.
RangeRequest ParseRange(std::string_view value, std::int64_t size);

// The current representation's validators. An empty ETag means the store named none.
struct Validators {
  std::string_view ETag;
  std::optional<Seconds> LastModified;
};

// If-Range: true when it holds a strong tag equal to the ETag, or an HTTP-date equal to
// Last-Modified. A weak tag, a malformed value or a validator we lack is false.
bool IfRangeHolds(std::string_view value, const Validators& current, Seconds now);

struct Decision {
  enum class Kind { kWhole, kPartial, kNotModified, kUnsatisfiable };
  Kind Which = Kind::kWhole;
  ByteRange Range;  // for kPartial
  friend bool operator==(const Decision&, const Decision&) = default;
};

// How to answer a GET or HEAD of the representation: If-None-Match first, If-Modified-Since
// only without it, then the range, which If-Range may drop. Ranges count only for a GET and only
// when `ranges` says they are offered; a HEAD never gets a partial answer.
Decision Decide(const Headers& request, std::string_view method, const Validators& current,
                std::int64_t size, bool ranges, Seconds now);

}  // namespace quillon::http
