/*
 * Checks IsValid by feeding it whole request records and comparing a table of field name to failed
 * rule name with the expected one, so an empty table stands for a valid record. Most tests go
 * through failures(), which turns the result of IsValid into that table by way of FieldErrors.
 * Cases start from a record that passes, such as the one from publicProject(), and change one
 * thing, so a reported field can be traced to that change. Further tests cover NUL characters in
 * texts, the identity of the validation error, and rule strings that are themselves malformed and
 * must throw.
 */
#include "pkg/req/validate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

namespace quillon::req {
namespace {

using testing::AuthRequest;
using testing::CategoryRequest;
using testing::DocumentRequest;
using testing::ProjectRequest;
using testing::ProjectUpdateDTO;
using testing::StackItemRequest;
using Fields = std::map<std::string, std::string>;

// The failing fields, or an empty table when the record is valid.
template <class T>
Fields failures(const T& record) {
  // A record refused with an error that carries no field table would come back as an empty table,
  // just like a valid record. The EXPECT_TRUE below keeps the two apart by failing the test and
  // printing the message.
  auto valid = IsValid(record);
  if (valid) return {};
  auto fields = FieldErrors(valid.error());
  EXPECT_TRUE(fields.has_value()) << valid.error().Message();
  return fields.value_or(Fields{});
}

// The count is of copies, not bytes: repeat("\xC3\xA9", 8) is 8 characters in 16 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The bounds are 8 and 72 code points, both inclusive. The multibyte cases tell the two ways of
// counting apart: 7 two-byte characters are 14 bytes and must still fail min, while 72 three-byte
// characters are 216 bytes and must still pass max.
TEST(IsValid, CountsCodePointsForLengths) {
  struct Case {
    std::string_view name;
    std::string password;
    Fields want;
  };
  for (const auto& c : {
           Case{"8 two-byte characters", repeat("\xC3\xA9", 8), {}},
           Case{"7 two-byte characters", repeat("\xC3\xA9", 7), {{"password", "min"}}},
           Case{"72 characters", repeat("a", 72), {}},
           Case{"72 three-byte characters", repeat("\xE2\x82\xAC", 72), {}},
           Case{"73 characters", repeat("a", 73), {{"password", "max"}}},
           Case{"empty", "", {{"password", "required"}}},
       })
    EXPECT_EQ(failures(AuthRequest{.Email = "a@b.co", .Password = c.password}), c.want) << c.name;
}

// One field yields at most one entry here. An empty password is also too short, yet the table
// holds only "required", because the rules of a field stop at the first that fails.
TEST(IsValid, ReportsTheFirstFailingRuleOfEveryField) {
  EXPECT_EQ(failures(AuthRequest{}), (Fields{{"email", "required"}, {"password", "required"}}));
  EXPECT_EQ(failures(AuthRequest{.Email = "user@localhost", .Password = "short"}),
            (Fields{{"email", "email"}, {"password", "min"}}));
  // A zero number counts as missing under required, while the empty icon is accepted.
  EXPECT_EQ(failures(StackItemRequest{.Title = "Go", .Icon = "", .Category = 0}),
            (Fields{{"category", "required"}}));
  // Texts are not trimmed before required is applied, so a single space is enough for a title.
  EXPECT_EQ(failures(StackItemRequest{.Title = " ", .Icon = "", .Category = 1}), Fields{});
  // The oneof comparison is case-sensitive: "certificate" fails here and "CERTIFICATE" passes in
  // the next check.
  EXPECT_EQ(
      failures(DocumentRequest{
          .Title = "CV", .Path = "/uploads/documents/cv.pdf", .TypeOfDocument = "certificate"}),
      (Fields{{"typeOfDocument", "oneof"}}));
  EXPECT_EQ(failures(DocumentRequest{
                .Title = "CV", .Path = "/uploads/cv.pdf", .TypeOfDocument = "CERTIFICATE"}),
            Fields{});
}

// A project that passes all create rules with IsNDA false, the setting under which links and
// photos are required. Tests alter a copy of it, so it has to stay valid: a field that failed here
// would show up in the results of unrelated cases.
ProjectRequest publicProject() {
  return {.Title = "Site",
          .Description = "",
          .Date = "2024-02-29",
          .IsNDA = false,
          .SourceCode = "/uploads/source-code/site.zip",
          .URL = "https://example.com",
          .Role = "Developer",
          .Photos = std::vector<std::string>{"/uploads/images/a.webp"},
          .Stack = std::vector<std::uint64_t>{1},
          .Repository = "https://example.com/repo",
          .Type = std::vector<std::string>{"FRONTEND"}};
}

TEST(IsValid, AppliesTheProjectRules) {
  struct Case {
    std::string_view name;
    // Each lambda has a type of its own, so std::function is what lets them share one table,
    // including those that capture nda.
    std::function<void(ProjectRequest&)> change;
    Fields want;
  };
  // Switches the project to NDA and takes away the four fields that only a public project must
  // have. The photo list is reset to null rather than emptied, as an empty list would satisfy
  // required_if anyway.
  const auto nda = [](ProjectRequest& p) {
    p.IsNDA = true;
    p.URL = p.SourceCode = p.Repository = "";
    p.Photos.reset();
  };
  // In these cases reset() makes a list null and emplace() makes it present but empty. The
  // required rules refuse only the null one: a null stack reports "required", an empty stack
  // passes, and an empty photo list passes even on a public project.
  for (const auto& c : {
           Case{"valid", [](ProjectRequest&) {}, {}},
           Case{"public project without url",
                [](ProjectRequest& p) { p.URL = ""; },
                {{"url", "required_if"}}},
           Case{"public project without links or photos",
                [](ProjectRequest& p) {
                  // IsNDA stays false here, unlike in nda, so the same four missing fields are
                  // each reported.
                  p.URL = p.SourceCode = p.Repository = "";
                  p.Photos.reset();
                },
                {{"photos", "required_if"},
                 {"repository", "required_if"},
                 {"sourceCode", "required_if"},
                 {"url", "required_if"}}},
           Case{"NDA project without links or photos", nda, {}},
           Case{"NDA project with a bad url",
                [&](ProjectRequest& p) {
                  // The order matters: nda clears the URL, so the bad one has to be set
                  // afterwards. The result shows that a URL which is not required is still checked
                  // when it is given.
                  nda(p);
                  p.URL = "example.com";
                },
                {{"url", "url"}}},
           Case{"empty photo list", [](ProjectRequest& p) { p.Photos.emplace(); }, {}},
           Case{"blank second photo",
                [](ProjectRequest& p) {
                  // The key carries the zero-based index of the failing element, so the good first
                  // photo leaves no entry and the blank one is reported as photos[1].
                  p.Photos = std::vector<std::string>{"/a.webp", " "};
                },
                {{"photos[1]", "filepath"}}},
           Case{"leap day of a common year",
                [](ProjectRequest& p) { p.Date = "2023-02-29"; },
                {{"date", "datetime"}}},
           Case{"one-digit month",
                [](ProjectRequest& p) { p.Date = "2024-2-09"; },
                {{"date", "datetime"}}},
           Case{"no date", [](ProjectRequest& p) { p.Date = ""; }, {{"date", "required"}}},
           Case{"null stack", [](ProjectRequest& p) { p.Stack.reset(); }, {{"stack", "required"}}},
           Case{"empty stack", [](ProjectRequest& p) { p.Stack.emplace(); }, {}},
           Case{"null type", [](ProjectRequest& p) { p.Type.reset(); }, {{"type", "required"}}},
           Case{"unknown type is left to the database",
                [](ProjectRequest& p) { p.Type = std::vector<std::string>{"MOBILE"}; },
                {}},
       }) {
    // A fresh project for each case keeps one change from leaking into the next.
    ProjectRequest p = publicProject();
    c.change(p);
    EXPECT_EQ(failures(p), c.want) << c.name;
  }
}

// An update tells a field that was not given from one given as empty. The first skips its rules,
// the second goes through them, which is why an empty url fails "url" here instead of "required".
TEST(IsValid, SkipsAbsentOptionalFieldsButChecksGivenOnes) {
  struct Case {
    std::string_view name;
    ProjectUpdateDTO dto;
    Fields want;
  };
  using Texts = testing::Texts;
  // Members left out of an initializer stay unset. Whether a given empty value passes depends on
  // the field: an empty description or photo list is accepted, but an empty title or type list
  // fails min. The element rule on type is also case-sensitive, so "frontend" is reported at index
  // 1.
  for (const auto& c : {
           Case{"nothing given", {}, {}},
           Case{"empty url", {.URL = ""}, {{"url", "url"}}},
           Case{"url", {.URL = "https://example.com"}, {}},
           Case{"empty title", {.Title = ""}, {{"title", "min"}}},
           Case{"empty description", {.Description = ""}, {}},
           Case{"empty date", {.Date = ""}, {{"date", "datetime"}}},
           Case{"empty source code", {.SourceCode = ""}, {{"sourceCode", "filepath"}}},
           Case{"empty photo list", {.Photos = std::vector<std::string>{}}, {}},
           Case{"blank first photo",
                {.Photos = std::vector<std::string>{"", "/b.webp"}},
                {{"photos[0]", "filepath"}}},
           Case{"empty type list", {.Type = Texts(std::vector<std::string>{})}, {{"type", "min"}}},
           Case{"unknown second type",
                {.Type = Texts(std::vector<std::string>{"BACKEND", "frontend"})},
                {{"type[1]", "oneof"}}},
       })
    EXPECT_EQ(failures(c.dto), c.want) << c.name;
}

// The text with a NUL put at its start, in its middle or at its end.
std::string withNul(std::string_view text, std::size_t at) {
  std::string out(text);
  // The position is clamped because std::string::insert throws when it lies past the end. The
  // overload taking a count and a character is needed, since a "\0" literal passed as a C string
  // would be read as empty and insert nothing.
  out.insert(std::min(at, out.size()), 1, '\0');
  return out;
}

// The expected rule "nonul" appears in none of the rule strings declared here; it is applied on
// top of them. Each case puts a NUL into a value that is otherwise accepted, so no declared rule
// can hide it.
TEST(IsValid, RefusesANulInEveryTextOnceItsRulesHold) {
  struct Case {
    std::string_view field;
    std::string_view valid;  // a value its rules accept
    std::function<Fields(const std::string&)> failuresWith;
  };
  // Takes a setter and returns a function that puts a text into an otherwise valid project and
  // lists the failures. The two helpers below do the same for updates and documents.
  const auto project = [](auto set) {
    // The setter is captured by value because the returned lambda outlives this call.
    return [set](const std::string& text) {
      ProjectRequest p = publicProject();
      set(p, text);
      return failures(p);
    };
  };
  const auto update = [](auto set) {
    return [set](const std::string& text) {
      // Starting from an update with nothing given means only the field under test is checked.
      ProjectUpdateDTO dto;
      set(dto, text);
      return failures(dto);
    };
  };
  const auto document = [](auto set) {
    return [set](const std::string& text) {
      DocumentRequest d{.Title = "CV", .Path = "/uploads/cv.pdf", .TypeOfDocument = "DOCUMENT"};
      set(d, text);
      return failures(d);
    };
  };
  for (const auto& c : {
           Case{"password", "correct horse",
                [](const std::string&t) {
                  return failures(AuthRequest{.Email = "a@b.co", .Password = t});
                }},
           Case{"title", "Languages",
                [](const std::string&t) { return failures(CategoryRequest{.Title = t}); }},
           Case{"title", "C++",
                [](const std::string&t) {
                  return failures(StackItemRequest{.Title = t, .Icon = "", .Category = 1});
                }},
           Case{"icon", "cpp.svg",
                [](const std::string&t) {
                  return failures(StackItemRequest{.Title = "C++", .Icon = t, .Category = 1});
                }},
           Case{"title", "CV", document([](DocumentRequest&d, auto t) { d.Title = t; })},
           Case{"title", "Site", project([](ProjectRequest&p, auto t) { p.Title = t; })},
           Case{"description", "A site",
                project([](ProjectRequest&p, auto t) { p.Description = t; })},
           Case{"role", "Developer", project([](ProjectRequest&p, auto t) { p.Role = t; })},
           // The create rules leave the kinds to the database; the elements are checked here.
           Case{"type[1]", "BACKEND", project([](ProjectRequest&p, auto t) {
                  // The first element is valid, so the failure has to name index 1.
                  p.Type = std::vector<std::string>{"FRONTEND", t};
                })},
           Case{"title", "Site", update([](ProjectUpdateDTO&d, auto t) { d.Title = t; })},
           Case{"description", "A site",
                update([](ProjectUpdateDTO&d, auto t) { d.Description = t; })},
           Case{"role", "Developer", update([](ProjectUpdateDTO&d, auto t) { d.Role = t; })},
       }) {
    // The unchanged value must pass first; otherwise a later failure could not be put down to the
    // NUL. ASSERT ends the test at once when that ground is missing.
    ASSERT_EQ(c.failuresWith(std::string(c.valid)), Fields{}) << c.field;
    // Start, middle and end: for "C++" the positions are 0, 1 and 3, the last one appending the
    // NUL.
    for (std::size_t at : {std::size_t{0}, c.valid.size() / 2, c.valid.size()})
      EXPECT_EQ(c.failuresWith(withNul(c.valid, at)), (Fields{{std::string(c.field), "nonul"}}))
          << c.field << " with a NUL at " << at;
  }
}

// When a declared rule already refuses the text, that rule is reported and "nonul" is not. Only
// the title, whose rules accept the text, ends up with "nonul".
TEST(IsValid, ReportsTheDeclaredRuleOfATextThatAlsoHoldsANul) {
  ProjectRequest p = publicProject();
  p.Title = withNul("Site", 2);
  // The date is one digit short, and the NUL at position 9 brings it to the ten characters of a
  // full date. It must still fail as a date.
  p.Date = withNul("2024-02-2", 9);
  // Position 19 is the length of the URL, so the NUL comes last, where a check that stopped at a
  // NUL would miss it.
  p.URL = withNul("https://example.com", 19);
  p.SourceCode = withNul("/uploads/site.zip", 5);
  p.Photos = std::vector<std::string>{"/a.webp", withNul("/b.webp", 3)};
  EXPECT_EQ(failures(p), (Fields{{"date", "datetime"},
                                 {"photos[1]", "filepath"},
                                 {"sourceCode", "filepath"},
                                 {"title", "nonul"},
                                 {"url", "url"}}));
  // The NUL counts as a character: the password has six here, still under the minimum of 8.
  EXPECT_EQ(failures(AuthRequest{.Email = withNul("a@b.co", 1), .Password = withNul("short", 0)}),
            (Fields{{"email", "email"}, {"password", "min"}}));
  // The type has its NUL after the eighth and last letter. A comparison that ended at the NUL
  // would take it for "DOCUMENT" and let it pass.
  EXPECT_EQ(failures(DocumentRequest{.Title = "CV",
                                     .Path = withNul("/uploads/cv.pdf", 4),
                                     .TypeOfDocument = withNul("DOCUMENT", 8)}),
            (Fields{{"path", "filepath"}, {"typeOfDocument", "oneof"}}));
  EXPECT_EQ(failures(ProjectUpdateDTO{.Type = testing::Texts(std::vector<std::string>{
                                          "BACKEND", withNul("FRONTEND", 0)})}),
            (Fields{{"type[1]", "oneof"}}));
}

// NUL is the only character refused for its own sake: other controls, DEL, U+0080 and U+2028 pass.
TEST(IsValid, PassesOtherControlCharactersAndMultibyteText) {
  EXPECT_EQ(failures(CategoryRequest{.Title = "\x01\t\x1F\x7F\xC2\x80 \xE2\x80\xA8"}), Fields{});
  // The literal is split because a hex escape takes all hex digits that follow, so "\x01b" would
  // be read as one escape.
  EXPECT_EQ(failures(StackItemRequest{.Title = "a\x01"
                                               "b",
                                      .Icon = "\n",
                                      .Category = 1}),
            Fields{});
}

// Groups has no rule string and nests two levels deep, which shows that the NUL check needs no
// declaration and descends into inner lists. In the rules of Tags, what follows "dive" applies to
// the elements instead of the list.
struct nestedTexts {
  std::vector<std::vector<std::string>> Groups;
  std::optional<std::vector<std::string>> Tags;
  std::uint64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("groups", &nestedTexts::Groups),
                           res::F("tags", &nestedTexts::Tags, "required,dive,min=1"),
                           res::F("count", &nestedTexts::Count));
  }
};

// Each failing element gets its own entry, with one index per level of nesting. The lone NUL in
// tags[1] is one character long, so it passes min=1 and falls to "nonul", while the empty tags[2]
// fails min.
TEST(IsValid, NamesTheElementThatHoldsANul) {
  const std::string nul = withNul("", 0);
  EXPECT_EQ(failures(nestedTexts{.Groups = {{"a"}, {"b", "c" + nul}},
                                 .Tags = std::vector<std::string>{"x", nul, ""},
                                 .Count = 0}),
            (Fields{{"groups[1][1]", "nonul"}, {"tags[1]", "nonul"}, {"tags[2]", "min"}}));
}

TEST(FieldErrors, RecoversTheFieldsOfAValidationFailureAlone) {
  auto failed = IsValid(StackItemRequest{});
  // The error may only be read from a failed result, so the test stops here if the record was
  // accepted.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrValidation));
  const Fields want{{"category", "required"}, {"title", "required"}};
  EXPECT_EQ(FieldErrors(failed.error()), want);
  // Wrapping adds context but keeps both the identity of the error and its field table.
  EXPECT_EQ(FieldErrors(Wrap(failed.error(), "create stack item")), want);

  EXPECT_EQ(FieldErrors(Error("validation failed")), std::nullopt);  // same text, other identity
  EXPECT_EQ(FieldErrors(ErrMalformedBody), std::nullopt);
  // The bare error kind counts as a validation failure without fields, so the answer is an empty
  // table and not nullopt.
  EXPECT_EQ(FieldErrors(ErrValidation), Fields{});
}

// The argument of min has to be a number.
struct badRule {
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("name", &badRule::Name, "min=x"));
  }
};
// The condition refers to IsNDA, a field this record does not have.
struct badCondition {
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("name", &badCondition::Name, "required_if=IsNDA false"));
  }
};
// The known rule comes first and already fails on the empty name, yet the test below expects a
// throw. So a failing early rule must not hide an unknown one behind it.
struct unknownRule {
  std::string Name;
  static constexpr auto Fields() {
    return std::make_tuple(res::F("name", &unknownRule::Name, "required,uuid"));
  }
};

// A broken rule string is a mistake in the program and not in the input, so it surfaces as
// std::logic_error instead of a field entry.
TEST(IsValid, RefusesMalformedRuleDeclarations) {
  EXPECT_THROW((void)IsValid(badRule{}), std::logic_error);
  EXPECT_THROW((void)IsValid(badCondition{}), std::logic_error);
  EXPECT_THROW((void)IsValid(unknownRule{}), std::logic_error);
}

}  // namespace
}  // namespace quillon::req
