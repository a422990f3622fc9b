#include "pkg/enums/enums.hpp"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "platform/ascii.hpp"

namespace quillon::enums {

namespace {

// The text of a text or byte column value; nullopt for every other kind.
std::optional<std::string_view> textOf(const ColumnValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  if (const auto* b = std::get_if<std::vector<std::byte>>(&v))
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  return std::nullopt;
}

// PostgreSQL writes enum labels without quotes, so this reader keeps to the plain cases: it does
// not unescape and does not treat NULL specially.
Result<void> scanArray(std::optional<std::vector<std::string>>& into, const ColumnValue& v,
                       std::string_view type_name) {
  if (std::holds_alternative<std::monostate>(v)) {
    into.reset();
    return {};
  }
  auto text = textOf(v);
  if (!text) return Fail(fmt::format("unsupported type for {}: {}", type_name, TypeName(v)));

  std::string_view s = *text;
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);

  std::vector<std::string> out;
  if (!s.empty()) {
    for (;;) {
      auto comma = s.find(',');
      std::string_view piece = s.substr(0, comma);
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
  }
  into = std::move(out);
  return {};
}

}  // namespace

std::string TypeName(const ColumnValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "null";
        if constexpr (std::is_same_v<T, std::string>) return "text";
        if constexpr (std::is_same_v<T, std::vector<std::byte>>) return "bytes";
        if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
        if constexpr (std::is_same_v<T, double>) return "double";
        if constexpr (std::is_same_v<T, bool>) return "bool";
      },
      v);
}

std::string Value(const Roles& list) {
  std::string out = "{";
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ',';
      out += (*list)[i];
    }
  }
  out += '}';
  return out;
}

bool ValueKeeps(std::string_view element) {
  return !element.empty() && element.find_first_of("{},\"\\ \t\n\r\v\f") == std::string::npos &&
         !ascii::EqualFold(element, "null");
}

Result<void> ScanRoles(Roles& into, const ColumnValue& v) { return scanArray(into, v, "Roles"); }

Result<void> ScanProjectTypes(ProjectTypes& into, const ColumnValue& v) {
  return scanArray(into, v, "ProjectTypes");
}

}  // namespace quillon::enums
