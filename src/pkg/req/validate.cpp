/*
 * Compiles comma-separated rule texts into rule lists, then runs them over a record's field views
 * and collects the failures. Compilation turns the field names in conditions into indexes, so
 * values must later arrive in the order of the names given then. A field's rules run left to
 * right, the first failure ends them, and list elements are checked by recursion. The failures
 * leave as JSON inside an error message, from which FieldErrors recovers them.
 */
#include "pkg/req/validate.hpp"

#include <fmt/core.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "pkg/req/rules.hpp"
#include "pkg/req/utf8.hpp"

namespace quillon::req {

namespace {

constexpr std::string_view kDateLayout = "2006-01-02";
constexpr std::string_view kDetailsPrefix = "validation failed: ";

enum class op {
  required,
  requiredIf,
  omitEmpty,
  min,
  max,
  oneOf,
  email,
  url,
  filePath,
  date,
  dive
};

// One compiled rule. The kind decides which later member carries meaning: bound for min and max,
// words for oneof, conditions for required_if.
struct rule {
  op kind;
  std::string_view name;  // the bare name reported for a failure
  std::uint64_t bound = 0;
  std::vector<std::string> words{};
  std::vector<std::pair<std::size_t, std::string>> conditions{};  // field index, wanted value
};

struct fieldRules {
  std::string name;
  std::vector<rule> rules;
};

// Yields at least one piece and keeps empty ones: "a,,b" gives "a", "" and "b". The pieces are
// views into the text of s, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : splitOn(s, ' '))
    if (!w.empty()) out.emplace_back(w);
  return out;
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Succeeds only when the entire text is consumed and fits T: "12x" fails, and so does "-1" for an
// unsigned T.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && !s.empty();
}

// Throws on a bad rule text, so a mistake in a field's rules surfaces when they are compiled, not
// when a value is checked.
rule parseRule(std::string_view tag, std::span<const std::string_view> names,
               const std::string& where) {
  const std::size_t eq = tag.find('=');
  const std::string_view name = tag.substr(0, eq);
  const bool has_param = eq != std::string_view::npos;
  const std::string_view param = has_param ? tag.substr(eq + 1) : std::string_view{};
  const auto bad = [&](std::string_view why) {
    return std::logic_error(fmt::format("req: {}: rule {:?}: {}", where, tag, why));
  };
  struct plain {
    std::string_view name;
    op kind;
  };
  for (const plain& p : {plain{"required", op::required}, plain{"omitempty", op::omitEmpty},
                         plain{"email", op::email}, plain{"url", op::url},
                         plain{"filepath", op::filePath}, plain{"dive", op::dive}})
    if (name == p.name) {
      if (has_param) throw bad("takes no parameter");
      // Uses p.name, a literal that lives as long as the program, whereas name is a view into the
      // caller's rule text.
      return {.kind = p.kind, .name = p.name};
    }
  if (name == "min" || name == "max") {
    rule r{.kind = name == "min" ? op::min : op::max, .name = name == "min" ? "min" : "max"};
    if (!parseNumber(param, r.bound)) throw bad("needs a whole number");
    return r;
  }
  if (name == "oneof") {
    rule r{.kind = op::oneOf, .name = "oneof", .words = words(param)};
    if (r.words.empty()) throw bad("needs at least one word");
    return r;
  }
  if (name == "datetime") {
    if (param != kDateLayout) throw bad("only the layout 2006-01-02 is supported");
    return {.kind = op::date, .name = "datetime"};
  }
  if (name == "required_if") {
    rule r{.kind = op::requiredIf, .name = "required_if"};
    const std::vector<std::string> w = words(param);
    if (w.empty() || w.size() % 2 != 0) throw bad("needs pairs of field and value");
    // Words are taken two at a time: "required_if=kind a size 3" gives one condition on kind and
    // one on size.
    for (std::size_t i = 0; i < w.size(); i += 2) {
      // Field tables hold JSON names only: the member name IsNDA finds "isNDA" ignoring case.
      const std::size_t index = MatchField(names, w[i]);
      if (index == kNoField) throw bad(fmt::format("no field {:?}", w[i]));
      r.conditions.emplace_back(index, w[i + 1]);
    }
    return r;
  }
  throw bad("unknown rule");
}

// A present optional counts as a value even when it holds zero, false or empty text; a plain
// scalar or text must differ from its zero value. A plain list counts unless it is null, so an
// empty one passes required.
bool hasValue(const FieldView& v) {
  using K = FieldView::Kind;
  if (v.kind == K::Absent) return false;
  if (v.optional) return true;
  switch (v.kind) {
    case K::Text:
      return !v.text.empty();
    case K::Unsigned:
      return v.unsigned_value != 0;
    case K::Signed:
      return v.signed_value != 0;
    case K::Float:
      return v.float_value != 0;
    case K::Bool:
      return v.bool_value;
    case K::List:
      return !v.null_list;
    default:
      return true;
  }
}

// Whether the referenced field holds the wanted value; an absent one holds none.
bool equals(const FieldView& v, const std::string& want) {
  using K = FieldView::Kind;
  // The wanted text is read as the field's own type: "1" matches a true boolean, and "3" matches a
  // list of three elements. Text that does not parse matches nothing.
  switch (v.kind) {
    case K::Text:
      return v.text == want;
    case K::Bool: {
      bool b;
      // The order matters: b is unset until parseBool succeeds. The numeric cases below rely on
      // the same short circuit.
      return parseBool(want, b) && b == v.bool_value;
    }
    case K::Unsigned: {
      std::uint64_t n;
      return parseNumber(std::string_view(want), n) && n == v.unsigned_value;
    }
    case K::Signed: {
      std::int64_t n;
      return parseNumber(std::string_view(want), n) && n == v.signed_value;
    }
    case K::Float: {
      double d;
      return parseNumber(std::string_view(want), d) && d == v.float_value;
    }
    case K::List: {
      std::size_t n;
      return parseNumber(std::string_view(want), n) && n == v.size;
    }
    default:
      return false;
  }
}

bool inBounds(const rule& r, const FieldView& v) {
  using K = FieldView::Kind;
  // The bound is converted to the value's own type first; comparing a negative signed value with
  // the unsigned bound directly would turn it into a huge number.
  const auto cmp = [&](auto value) {
    using V = decltype(value);
    const auto bound = static_cast<V>(r.bound);
    return r.kind == op::min ? value >= bound : value <= bound;
  };
  switch (v.kind) {
    case K::Text:
      // Length is in code points, not bytes: U+00E9 takes two bytes but counts as one.
      return cmp(CountRunes(v.text));
    case K::List:
      return cmp(v.size);
    case K::Unsigned:
      return cmp(v.unsigned_value);
    case K::Signed:
      // A bound past INT64_MAX does not fit the signed type, and no signed value reaches it, so
      // max holds and min fails without a comparison.
      return r.bound > static_cast<std::uint64_t>(INT64_MAX) ? r.kind == op::max
                                                             : cmp(v.signed_value);
    case K::Float:
      return cmp(v.float_value);
    default:
      return false;
  }
}

// The rules that look at the value itself; an absent value fails them all.
bool holds(const rule& r, const FieldView& v) {
  using K = FieldView::Kind;
  switch (r.kind) {
    case op::min:
    case op::max:
      return inBounds(r, v);
    case op::oneOf: {
      std::string text;
      // Numbers are compared in their decimal form, so the word "05" does not match 5.
      if (v.kind == K::Text)
        text = v.text;
      else if (v.kind == K::Unsigned)
        text = fmt::format("{}", v.unsigned_value);
      else if (v.kind == K::Signed)
        text = fmt::format("{}", v.signed_value);
      else
        return false;
      for (const std::string& w : r.words)
        if (w == text) return true;
      return false;
    }
    case op::email:
      return v.kind == K::Text && IsEmail(v.text);
    case op::url:
      return v.kind == K::Text && IsURL(v.text);
    case op::filePath:
      return v.kind == K::Text && IsFilePath(v.text);
    case op::date:
      return v.kind == K::Text && IsDate(v.text);
    default:
      return false;
  }
}

}  // namespace

namespace detail {

class RuleSet {
 public:
  std::vector<fieldRules> fields;
};

// Defined after RuleSet, because delete needs the complete type to run its destructor.
void RuleSetDeleter::operator()(const RuleSet* rules) const { delete rules; }

// rules[i] belongs to names[i], so rules must be at least as long as names. A field without rules
// still gets an entry, which keeps positions aligned with the values passed to validate.
RuleSetPtr compileRules(std::string_view record, std::span<const std::string_view> names,
                        std::span<const std::string_view> rules) {
  auto set = std::make_unique<RuleSet>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    fieldRules field{.name = std::string(names[i]), .rules = {}};
    if (!rules[i].empty()) {
      const std::string where = fmt::format("{} field {:?}", record, names[i]);
      for (std::string_view tag : splitOn(rules[i], ','))
        field.rules.push_back(parseRule(tag, names, where));
    }
    set->fields.push_back(std::move(field));
  }
  return RuleSetPtr(set.release());
}

namespace {

// The database and bcrypt take texts as C strings and would keep only what precedes a NUL.
constexpr std::string_view kNoNul = "nonul";

void check(const FieldView& v, std::span<const rule> rules, const std::string& name,
           std::span<const FieldView> record, std::map<std::string, std::string>& failed) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const rule& r = rules[i];
    bool ok = true;
    switch (r.kind) {
      case op::omitEmpty:
        // Leaves the later rules unrun, so position matters: "omitempty,email" lets an empty text
        // pass, while "email,omitempty" reports email.
        if (!hasValue(v)) return;
        break;
      case op::required:
        ok = hasValue(v);
        break;
      case op::requiredIf: {
        // All conditions must hold for the requirement to apply. They read the whole record, which
        // is why it is handed on unchanged to list elements.
        bool applies = true;
        for (const auto& [index, want] : r.conditions)
          applies = applies && equals(record[index], want);
        ok = !applies || hasValue(v);
        break;
      }
      case op::dive:
        if (v.kind != FieldView::Kind::List) {
          ok = false;
          break;
        }
        // Rules before dive judge the list, those after it each element: with "min=1,dive,email"
        // on a field "to", a bad second element is reported under "to[1]". The return then keeps
        // the element rules from running on the list itself.
        for (std::size_t k = 0; k < v.size; ++k)
          check(v.element(v.list, k), rules.subspan(i + 1), fmt::format("{}[{}]", name, k), record,
                failed);
        return;
      default:
        ok = holds(r, v);
    }
    if (!ok) {
      failed.emplace(name, std::string(r.name));
      return;
    }
  }
  // Every declared rule held (dive has checked the elements on its own): the text, or each text
  // of a list, must also hold no NUL.
  if (v.kind == FieldView::Kind::Text && v.text.find('\0') != std::string_view::npos)
    failed.emplace(name, std::string(kNoNul));
  // With no rules left, the recursive call makes only the NUL check, descending through nested
  // lists.
  if (v.kind == FieldView::Kind::List)
    for (std::size_t k = 0; k < v.size; ++k)
      check(v.element(v.list, k), {}, fmt::format("{}[{}]", name, k), record, failed);
}

}  // namespace

Result<void> validate(const RuleSet& rules, std::span<const FieldView> values) {
  std::map<std::string, std::string> failed;
  for (std::size_t i = 0; i < rules.fields.size(); ++i)
    check(values[i], rules.fields[i].rules, rules.fields[i].name, values, failed);
  if (failed.empty()) return {};
  // The details travel in the message, as JSON, where FieldErrors finds them again.
  boost::json::object details;
  for (const auto& [name, rule_name] : failed) details.emplace(name, rule_name);
  return std::unexpected(
      WrapAs(ErrValidation, std::string(kDetailsPrefix) + boost::json::serialize(details)));
}

}  // namespace detail

// Gives none for an unrelated error, but an empty map for a validation error whose details are not
// found or do not parse.
std::optional<std::map<std::string, std::string>> FieldErrors(const Error& err) {
  if (!Is(err, ErrValidation)) return std::nullopt;
  std::map<std::string, std::string> out;
  // The details sit in the error made right on top of ErrValidation.
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    const std::optional<Error> cause = e->Cause();
    // Passes over outer wrappers: in a chain of wrapper, details, ErrValidation, the first step
    // continues and the second is read.
    if (!cause || cause->Cause() || !Is(*cause, ErrValidation)) continue;
    std::string_view message = e->Message();
    if (!message.starts_with(kDetailsPrefix)) break;
    message.remove_prefix(kDetailsPrefix.size());
    boost::system::error_code ec;
    const boost::json::value details = boost::json::parse(message, ec);
    if (ec || !details.is_object()) break;
    for (const auto& member : details.get_object())
      if (member.value().is_string())
        out.emplace(std::string(member.key()), std::string(member.value().get_string()));
    break;
  }
  return out;
}

}  // namespace quillon::req
