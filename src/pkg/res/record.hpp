// The one field table of a request or response record: JSON name, member, validation rules.
#pragma once

#include <string_view>
#include <tuple>

namespace quillon::res {

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view name;  // the JSON name, also the name validation reports
  M C::*member;
  std::string_view rules;  // validation rules, "" for none (response records)
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*member, std::string_view rules = {}) {
  return {name, member, rules};
}

// A record lists its fields in declared order:
//   static constexpr auto Fields() { return std::make_tuple(res::F("id", &T::ID), ...); }
template <class T>
concept Record = requires {
  T::Fields();
};

// Calls fn(field) for each field in order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, T::Fields());
}

}  // namespace quillon::res
