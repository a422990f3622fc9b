/*
 * Writes a stack item answer as a JSON value or as appended text, walking the same field list.
 */
#include "internal/stackitem/records.hpp"

#include <boost/json/object.hpp>

#include "pkg/res/res.hpp"

namespace quillon::stackitem {

boost::json::value ToJson(const StackItemResponse& v) {
  using res::ToJson;
  boost::json::object out;
  res::ForEachField<StackItemResponse>([&](const auto& field) {
    if (field.name == "category" && !v.Category) return;
    out.emplace(field.name, ToJson(v.*field.member));
  });
  return out;
}

void AppendJson(std::string& out, const StackItemResponse& v) {
  // Must skip the same field as ToJson above, or the two forms of one answer would differ.
  res::AppendRecord(out, v,
                    [&](std::string_view name) { return name != "category" || v.Category; });
}

}  // namespace quillon::stackitem
