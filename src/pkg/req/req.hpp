// JSON request bodies: reading them under a size cap, decoding onto a record, validating it and
// answering the failures.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "pkg/req/decode.hpp"
#include "pkg/req/json.hpp"
#include "pkg/req/validate.hpp"
#include "pkg/res/res.hpp"
#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace quillon::req {

// The largest JSON body that is read.
inline constexpr std::size_t MaxBodySize = 1 << 20;

// The body of the 413 and 422 answers. Written as {"message":...,"fields":{...}} with "fields"
// left out when empty; it has no field table because its member Fields would hide Fields().
struct ErrorResponse {
  std::string Message;
  std::map<std::string, std::string> Fields;
};

boost::json::value ToJson(const ErrorResponse& e);
void AppendJson(std::string& out, const ErrorResponse& e);

namespace detail {
// Writes the 413 or 422 answer for a failed Decode.
void answerDecodeError(http::ResponseWriter& w, const Error& err);
// Writes the 422 answer for a failed IsValid.
void answerInvalid(http::ResponseWriter& w, const Error& err);
}  // namespace detail

// Reads the body of `r` into a T under MaxBodySize and validates it. On failure the answer has
// been written (413 "request body is too large", 422 "malformed JSON body" or 422 "validation
// failed" with the fields) and the result is empty; the caller only returns.
template <res::Record T>
std::optional<T> HandleBody(http::ResponseWriter& w, http::Request& r) {
  r.Body = http::MaxBytesReader(r.Body, MaxBodySize);
  auto decoded = Decode<T>(*r.Body);
  if (!decoded) {
    detail::answerDecodeError(w, decoded.error());
    return std::nullopt;
  }
  if (auto valid = IsValid(*decoded); !valid) {
    detail::answerInvalid(w, valid.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace quillon::req
