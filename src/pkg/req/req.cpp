/*
 * Builds the JSON of error answers, either as a value tree or as text appended directly, and picks
 * the status for failed decoding or validation. The two forms must stay in step.
 */
#include "pkg/req/req.hpp"

#include <boost/json/object.hpp>

namespace quillon::req {

boost::json::value ToJson(const ErrorResponse& e) {
  boost::json::object out;
  out.emplace("message", e.Message);
  if (!e.Fields.empty()) out.emplace("fields", res::ToJson(e.Fields));
  return out;
}

void AppendJson(std::string& out, const ErrorResponse& e) {
  out += "{\"message\":";
  res::AppendJson(out, e.Message);
  if (!e.Fields.empty()) {
    out += ",\"fields\":";
    res::AppendJson(out, e.Fields);
  }
  out += '}';
}

namespace detail {

void answerDecodeError(http::ResponseWriter& w, const Error& err) {
  // Every decode error other than the size limit, a failed read included, gets the general 422.
  if (Is(err, http::ErrRequestBodyTooLarge))
    return res::Json(w, ErrorResponse{.Message = "request body is too large", .Fields = {}}, 413);
  res::Json(w, ErrorResponse{.Message = "malformed JSON body", .Fields = {}}, 422);
}

void answerInvalid(http::ResponseWriter& w, const Error& err) {
  // An error without details yields an empty map, so "fields" is left out.
  res::Json(
      w,
      ErrorResponse{.Message = "validation failed",
                    .Fields = FieldErrors(err).value_or(std::map<std::string, std::string>{})},
      422);
}

}  // namespace detail

}  // namespace quillon::req
