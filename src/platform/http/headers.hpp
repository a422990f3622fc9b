// Header fields: names compare without case, order and repeats are kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::http {

// "content-type" -> "Content-Type"; names with characters outside a token are kept as given.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Empty() const { return fields_.empty(); }
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace quillon::http
