/*
 * Converts a list of texts to and from the JSON held in one column. Writing folds null into an
 * empty list, so a null list saved through Value comes back from Scan as an empty one.
 */
#include "internal/models/string_list.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string_view>
#include <system_error>

#include "pkg/res/res.hpp"

namespace quillon::models {

Result<std::string> Value(const StringList& list) {
  if (!list) return std::string("[]");
  std::string text;
  res::AppendJson(text, *list);
  return text;
}

Result<void> Scan(StringList& list, const enums::ColumnValue& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    list.reset();
    return {};
  }
  // Borrows the bytes held in v for either alternative, so v must stay unchanged until parsing
  // ends.
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&v)) {
    text = *s;
  } else if (const auto* b = std::get_if<std::vector<std::byte>>(&v)) {
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  } else {
    return Fail(fmt::format("unsupported type for StringList: {}", enums::TypeName(v)));
  }

  std::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec);
  if (ec) return Fail(fmt::format("StringList: invalid JSON: {}", ec.message()));
  if (parsed.is_null()) {
    list.reset();
    return {};
  }
  if (!parsed.is_array()) return Fail("StringList: JSON value is not an array");
  // Built aside and moved in at the end: with ["a", 1] the second element fails and the caller's
  // list keeps its old value.
  std::vector<std::string> out;
  out.reserve(parsed.get_array().size());
  for (const auto& e : parsed.get_array()) {
    if (!e.is_string()) return Fail("StringList: array element is not a string");
    out.emplace_back(e.get_string());
  }
  list = std::move(out);
  return {};
}

}  // namespace quillon::models
