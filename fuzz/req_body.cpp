// JSON request bodies decoded onto each module's request record and validated. The first byte
// picks the record and how the body is split into reads. Checked: the split changes nothing; 413
// comes exactly when the first value runs past the limit; other failures answer 422 with the fixed
// message; the failing fields are exactly those whose rules the record declares broken; an accepted
// record written as JSON decodes back to itself.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "common.hpp"
#include "internal/auth/records.hpp"
#include "internal/category/records.hpp"
#include "internal/documents/records.hpp"
#include "internal/project/records.hpp"
#include "internal/stackitem/records.hpp"
#include "pkg/req/req.hpp"
#include "pkg/req/rules.hpp"
#include "pkg/req/utf8.hpp"
#include "pkg/res/res.hpp"
#include "support/recorder.hpp"

namespace {

namespace http = quillon::http;
namespace req = quillon::req;
namespace res = quillon::res;
using FieldErrors = std::map<std::string, std::string>;
using quillon::Result;

// The fields each record's rules reject, with the rule that fails first.
// Records whose rules look at the file system or at other fields get the general checks only.
template <class T>
std::optional<FieldErrors> broken(const T&) {
  return std::nullopt;
}

// A text that meets its declared rules must still hold no NUL.
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::optional<FieldErrors> broken(const quillon::auth::AuthRequest& v) {
  FieldErrors out;
  if (v.Email.empty()) {
    out["email"] = "required";
  } else if (!req::IsEmail(v.Email)) {
    out["email"] = "email";
  } else if (hasNul(v.Email)) {
    out["email"] = "nonul";
  }
  const std::size_t runes = req::CountRunes(v.Password);
  if (v.Password.empty()) {
    out["password"] = "required";
  } else if (runes < 8) {
    out["password"] = "min";
  } else if (runes > 72) {
    out["password"] = "max";
  } else if (hasNul(v.Password)) {
    out["password"] = "nonul";
  }
  return out;
}

std::optional<FieldErrors> broken(const quillon::category::CategoryRequest& v) {
  FieldErrors out;
  if (v.Title.empty()) {
    out["title"] = "required";
  } else if (hasNul(v.Title)) {
    out["title"] = "nonul";
  }
  return out;
}

std::optional<FieldErrors> broken(const quillon::stackitem::StackItemRequest& v) {
  FieldErrors out;
  if (v.Title.empty()) {
    out["title"] = "required";
  } else if (hasNul(v.Title)) {
    out["title"] = "nonul";
  }
  if (hasNul(v.Icon)) out["icon"] = "nonul";
  if (v.Category == 0) out["category"] = "required";
  return out;
}

template <class T>
bool sameRecord(const T& a, const T& b) {
  bool same = true;
  res::ForEachField<T>([&](const auto& f) { same = same && a.*f.member == b.*f.member; });
  return same;
}

// A 422 for broken rules: the fixed message and, per failing field of the record (elements as
// name[index]), the bare name of a rule.
template <class T>
void checkInvalidAnswer(const quillon::testing::Recorder& w) {
  static const std::set<std::string_view> kRules = {"required", "required_if", "min", "max",
                                                    "oneof",    "email",       "url", "filepath",
                                                    "datetime", "nonul"};
  constexpr auto names = req::FieldNames<T>();
  FUZZ_CHECK(w.Status() == 422);
  std::error_code ec;
  const boost::json::value body = boost::json::parse(w.Body(), ec);
  FUZZ_CHECK(!ec && body.is_object());
  const auto& o = body.as_object();
  FUZZ_CHECK(o.contains("message") && o.at("message") == "validation failed");
  FUZZ_CHECK(o.contains("fields") && o.at("fields").is_object());
  FUZZ_CHECK(!o.at("fields").as_object().empty());
  for (const auto& [key, rule] : o.at("fields").as_object()) {
    const std::string_view field = std::string_view(key).substr(0, key.find('['));
    FUZZ_CHECK(std::find(names.begin(), names.end(), field) != names.end());
    FUZZ_CHECK(rule.is_string() && kRules.contains(std::string_view(rule.as_string())));
  }
}

// Whether HandleBody reads the first value of `body` to its end (or to a syntax error) before
// the size limit; a separate parser given the first MaxBodySize bytes at once decides.
bool endsWithinLimit(const std::string& body) {
  if (body.size() <= req::MaxBodySize) return true;
  boost::json::parse_options options;
  options.max_depth = 10000;  // the reader's own bound
  boost::json::stream_parser p({}, options);
  std::error_code ec;
  p.write_some(body.data(), req::MaxBodySize, ec);
  return ec || p.done();
}

// The answer of HandleBody for a body within the limit, against the unlimited decode `whole`.
template <class T>
void checkAnswer(const quillon::testing::Recorder& w, const std::optional<T>& got,
                 const Result<T>& whole) {
  if (!whole) {
    FUZZ_CHECK(!got.has_value());
    FUZZ_CHECK(w.Status() == 422);
    FUZZ_CHECK(w.Body() == "{\"message\":\"malformed JSON body\"}\n");
    return;
  }
  if (const auto want = broken(*whole)) {
    if (!want->empty()) {
      FUZZ_CHECK(!got.has_value());
      FUZZ_CHECK(w.Status() == 422);
      FUZZ_CHECK(w.Body() == res::Serialize(req::ToJson(req::ErrorResponse{
                                 .Message = "validation failed", .Fields = *want})) +
                                 "\n");
      return;
    }
  } else if (!got) {
    checkInvalidAnswer<T>(w);
    return;
  }
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(!w.WroteHeader());
  FUZZ_CHECK(sameRecord(*got, *whole));

  const std::string written = res::Serialize(res::ToJson(*got));
  auto again = req::Decode<T>(*http::StringBody(written));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameRecord(*again, *got));
}

template <class T>
void check(const std::string& body, std::uint32_t seed) {
  // The whole body in one read against reads of every size.
  auto whole = req::Decode<T>(*http::StringBody(body));
  quillon::fuzz::ChunkedBody chunked(body, seed);
  auto split = req::Decode<T>(chunked);
  FUZZ_CHECK(whole.has_value() == split.has_value());
  if (whole) {
    FUZZ_CHECK(sameRecord(*whole, *split));
  } else {
    // Only the kind: Boost.JSON names a bad escape differently when it arrives in pieces.
    FUZZ_CHECK(Is(whole.error(), req::ErrMalformedBody));
    FUZZ_CHECK(Is(split.error(), req::ErrMalformedBody));
  }

  // Under the limit, a body that arrives whole: 413 exactly when the first value runs past it.
  quillon::testing::Recorder w;
  http::Request r = quillon::testing::NewRequest("POST", "/x");
  r.Body = http::StringBody(body);
  const auto got = req::HandleBody<T>(w, r);
  if (!endsWithinLimit(body)) {
    FUZZ_CHECK(!got.has_value());
    FUZZ_CHECK(w.Status() == 413);
    FUZZ_CHECK(w.Body() == "{\"message\":\"request body is too large\"}\n");
  } else {
    checkAnswer<T>(w, got, whole);
  }

  // The same body in reads of every size answers alike, also when a read crosses the limit.
  quillon::testing::Recorder ws;
  http::Request rs = quillon::testing::NewRequest("POST", "/x");
  rs.Body = std::make_shared<quillon::fuzz::ChunkedBody>(body, seed);
  const auto got_split = req::HandleBody<T>(ws, rs);
  FUZZ_CHECK(ws.Status() == w.Status());
  FUZZ_CHECK(ws.Body() == w.Body());
  FUZZ_CHECK(got_split.has_value() == got.has_value());
  if (got) FUZZ_CHECK(sameRecord(*got_split, *got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(quillon::fuzz::AsText(data + 1, size - 1));
  const std::uint32_t seed = data[0] / 6;
  switch (data[0] % 6) {
    case 0:
      check<quillon::auth::AuthRequest>(body, seed);
      break;
    case 1:
      check<quillon::category::CategoryRequest>(body, seed);
      break;
    case 2:
      check<quillon::stackitem::StackItemRequest>(body, seed);
      break;
    case 3:
      check<quillon::project::ProjectRequest>(body, seed);
      break;
    case 4:
      check<quillon::project::ProjectUpdateDTO>(body, seed);
      break;
    default:
      check<quillon::documents::DocumentRequest>(body, seed);
  }
  return 0;
}
