#include "platform/http/headers.hpp"

#include <algorithm>

#include "platform/ascii.hpp"

namespace quillon::http {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), [](char c) { return ascii::IsTokenChar(c); }))
    return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (ascii::EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (ascii::EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return ascii::EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii::EqualFold(f.first, name); });
}

}  // namespace quillon::http
