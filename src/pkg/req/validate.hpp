// Validation of decoded records against the rules in their field tables.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "pkg/req/decode.hpp"
#include "pkg/res/record.hpp"
#include "platform/error.hpp"

namespace quillon::req {

// The identity of every validation failure; FieldErrors reads the details back.
inline const Error ErrValidation{"validation failed"};

// What the rules see of one value.
struct FieldView {
  enum class Kind { Absent, Text, Unsigned, Signed, Float, Bool, List, Other };
  Kind kind = Kind::Other;
  // Reached through a present std::optional: such a value counts as given even when it holds
  // "" or 0.
  bool optional = false;
  std::string_view text{};
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  bool bool_value = false;
  // Lists. A plain std::vector cannot tell null from [], so an empty one counts as null; lists
  // that must tell them apart are std::optional<std::vector<T>>.
  bool null_list = false;
  std::size_t size = 0;
  const void* list = nullptr;
  FieldView (*element)(const void* list, std::size_t index) = nullptr;
};

// Views of member types. Another type joins with a ViewOf overload beside it (found by
// argument-dependent lookup); a type without one is Other, and every rule but omitempty,
// required and required_if fails on it.
inline FieldView ViewOf(const std::string& v) { return {.kind = FieldView::Kind::Text, .text = v}; }
inline FieldView ViewOf(const bool& v) { return {.kind = FieldView::Kind::Bool, .bool_value = v}; }
inline FieldView ViewOf(const double& v) {
  return {.kind = FieldView::Kind::Float, .float_value = v};
}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) FieldView ViewOf(const T& v) {
  return {.kind = FieldView::Kind::Unsigned, .unsigned_value = v};
}
template <std::signed_integral T>
FieldView ViewOf(const T& v) {
  return {.kind = FieldView::Kind::Signed, .signed_value = v};
}
template <class T>
FieldView ViewOf(const T&) {
  return {};
}
template <class T>
FieldView ViewOf(const std::optional<T>& v);
template <class T>
FieldView ViewOf(const std::vector<T>& v);
template <class T>
FieldView ViewOf(const std::optional<std::vector<T>>& v);

template <class T>
FieldView ViewOf(const std::optional<T>& v) {
  if (!v) return {.kind = FieldView::Kind::Absent};
  FieldView view = ViewOf(*v);
  view.optional = true;
  return view;
}

template <class T>
FieldView ViewOf(const std::vector<T>& v) {
  return {.kind = FieldView::Kind::List,
          .null_list = v.empty(),
          .size = v.size(),
          .list = &v,
          .element = [](const void* list, std::size_t i) {
            return ViewOf((*static_cast<const std::vector<T>*>(list))[i]);
          }};
}

// A null list is a list without elements, not an absent value: min and dive see zero elements.
template <class T>
FieldView ViewOf(const std::optional<std::vector<T>>& v) {
  if (!v) return {.kind = FieldView::Kind::List, .null_list = true};
  FieldView view = ViewOf(*v);
  view.null_list = false;
  return view;
}

namespace detail {

class RuleSet;
struct RuleSetDeleter {
  void operator()(const RuleSet* rules) const;
};
using RuleSetPtr = std::unique_ptr<const RuleSet, RuleSetDeleter>;

// Parses the rules of each field. A malformed rule, or a required_if that names no field, is a
// fault in the record's declaration and throws std::logic_error.
RuleSetPtr compileRules(std::string_view record, std::span<const std::string_view> names,
                        std::span<const std::string_view> rules);
Result<void> validate(const RuleSet& rules, std::span<const FieldView> values);

template <res::Record T>
const RuleSet& rulesOf() {
  // Built once per record type; the initialisation of a local static is thread-safe.
  static const RuleSetPtr rules = [] {
    constexpr auto names = FieldNames<T>();
    constexpr auto tags = std::apply(
        [](const auto&... field) {
          return std::array<std::string_view, sizeof...(field)>{field.rules...};
        },
        T::Fields());
    return compileRules(typeid(T).name(), names, tags);
  }();
  return *rules;
}

}  // namespace detail

// Runs each field's rules (the third entry of its field table: required, required_if=Field value,
// omitempty, min=N, max=N, oneof=words, email, url, filepath, datetime=2006-01-02, dive; comma
// separated) left to right; the first rule that fails ends that field's checks. required_if
// names a field by its member name, found through the JSON names ignoring case (IsNDA finds
// "isNDA"). A field whose rules all held must then hold no NUL character: a text, and each
// text of a list (dive has checked its elements so already), that holds one fails "nonul", as
// the database and bcrypt would keep only what precedes it. Fails with an ErrValidation naming
// every failing field.
template <res::Record T>
Result<void> IsValid(const T& payload) {
  const detail::RuleSet& rules = detail::rulesOf<T>();
  std::array<FieldView, std::tuple_size_v<decltype(T::Fields())>> values;
  std::size_t i = 0;
  res::ForEachField<T>([&](const auto& field) { values[i++] = ViewOf(payload.*field.member); });
  return detail::validate(rules, values);
}

// For a validation failure (also when wrapped): the failing fields, by JSON name (elements as
// name[index]), each with the bare name of the rule it broke. None for any other error.
std::optional<std::map<std::string, std::string>> FieldErrors(const Error& err);

}  // namespace quillon::req
