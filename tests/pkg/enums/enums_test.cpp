/*
 * Checks how lists of enum strings are written as array literals, read back from a column value
 * and built from a database field. The table-driven suites hand a value to a writer or scanner and
 * compare the result with the expected text or list, while the error suite checks that a failed
 * scan leaves its target alone. Null and empty lists both write as {}, but on reading they differ:
 * the monostate alternative resets the list to null, and {} sets it to an empty one.
 */
#include "pkg/enums/enums.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::enums {
namespace {

using ::testing::ElementsAre;

// Copies the text one character at a time, so the same input can also be scanned through the
// byte-vector form of a column value.
std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

struct ValueCase {
  std::string_view name;
  Roles list;
  std::string_view want;
  // GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its name
  // instead of a dump of its bytes.
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class EnumValueTest : public ::testing::TestWithParam<ValueCase> {};

// The comparison is on the complete text, so order, repeated elements and empty elements all
// count. An element holding a comma is written as it is: "C,D" adds a comma that a reader would
// take for a separator.
TEST_P(EnumValueTest, WritesArrayLiteral) { EXPECT_EQ(Value(GetParam().list), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Enums, EnumValueTest,
    ::testing::Values(
        ValueCase{"Null", std::nullopt, "{}"}, ValueCase{"Empty", std::vector<Role>{}, "{}"},
        ValueCase{"One", std::vector<Role>{RoleUser}, "{USER}"},
        ValueCase{"TwoInOrder", std::vector<Role>{"FRONTEND", "BACKEND"}, "{FRONTEND,BACKEND}"},
        ValueCase{"DuplicatesKept", std::vector<Role>{"BACKEND", "BACKEND"}, "{BACKEND,BACKEND}"},
        // Elements are not quoted or escaped: the database's enum rejects them.
        ValueCase{"NoQuoting", std::vector<Role>{"A B", "C,D", ""}, "{A B,C,D,}"}),
    [](const auto& p) { return std::string(p.param.name); });

struct ScanCase {
  std::string_view name;
  std::string_view text;
  std::vector<std::string> want;
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

class EnumScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(EnumScanTest, ReadsTextAndBytesAlike) {
  // The target starts with an element no case expects, so a scan that appended to the old list, or
  // did nothing, would fail here.
  Roles from_text = std::vector<Role>{"stale"};
  ASSERT_TRUE(ScanRoles(from_text, std::string(GetParam().text)));
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(*from_text, GetParam().want);

  // This target starts null, so the check below shows that the scan itself created the list, even
  // for empty input.
  ProjectTypes from_bytes;
  ASSERT_TRUE(ScanProjectTypes(from_bytes, bytes(GetParam().text)));
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_EQ(*from_bytes, GetParam().want);
}

// Braces come off both ends however many there are, the rest is split at commas, and then each
// piece loses its outer quotes. For {""A"",B"} the split gives ""A"" and B", which become A and B.
// Text that is empty after the braces are gone gives no elements, while {,} leaves one comma and
// so two empty elements. Spaces, backslashes and inner braces or quotes stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Enums, EnumScanTest,
    ::testing::Values(ScanCase{"Braces", "{USER,ADMIN}", {"USER", "ADMIN"}},
                      ScanCase{"EmptyBraces", "{}", {}}, ScanCase{"EmptyText", "", {}},
                      ScanCase{"OnlyBraces", "}}{{", {}}, ScanCase{"NoBraces", "USER", {"USER"}},
                      ScanCase{"DoubledBraces", "{{USER,ADMIN}}", {"USER", "ADMIN"}},
                      ScanCase{"UnevenBraces", "{{{USER}", {"USER"}},
                      ScanCase{"InnerBracesKept", "{A{B},C}", {"A{B}", "C"}},
                      ScanCase{"QuotedElements", R"({"USER","ADMIN"})", {"USER", "ADMIN"}},
                      ScanCase{"AllOuterQuotesStripped", R"({""A"",B"})", {"A", "B"}},
                      ScanCase{"InnerQuoteKept", R"({A"B})", {"A\"B"}},
                      ScanCase{"SpaceAfterCommaKept", "{USER, ADMIN}", {"USER", " ADMIN"}},
                      ScanCase{"EmptyPieceKept", "{USER,,ADMIN}", {"USER", "", "ADMIN"}},
                      ScanCase{"TrailingComma", "{USER,}", {"USER", ""}},
                      ScanCase{"LoneComma", "{,}", {"", ""}},
                      ScanCase{"BackslashKept", R"({"A\"B"})", {"A\\\"B"}},
                      ScanCase{"NullIsText", "{NULL}", {"NULL"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EnumScan, SqlNullGivesNullList) {
  // A filled list to begin with shows that a null column clears the old value.
  Roles roles = std::vector<Role>{RoleAdmin};
  ASSERT_TRUE(ScanRoles(roles, std::monostate{}));
  EXPECT_FALSE(roles.has_value());
}

TEST(EnumScan, EmptyTextGivesEmptyNotNullList) {
  ProjectTypes types;
  ASSERT_TRUE(ScanProjectTypes(types, std::string("{}")));
  EXPECT_TRUE(types.has_value());
}

// The list goes out as {USER,ADMIN,USER} and must come back with its order and its repeated
// element intact.
TEST(EnumScan, WrittenListsReadBackEqual) {
  Roles written = std::vector<Role>{RoleUser, RoleAdmin, RoleUser};
  Roles read;
  ASSERT_TRUE(ScanRoles(read, Value(written)));
  EXPECT_EQ(read, written);
}

// ValueKeeps tells beforehand whether an element survives the unquoted literal. It is stricter
// than the scanner tested above: NULL is refused in either letter case, although ScanRoles reads
// {NULL} as ordinary text.
TEST(EnumValue, KeepsOnlyElementsTheLiteralReadsBackWhole) {
  for (std::string_view kept : {"FRONTEND", "BACKEND", "ADMIN", "A-B_1"})
    EXPECT_TRUE(ValueKeeps(kept)) << kept;
  for (std::string_view changed : {"", "FRONTEND,BACKEND", " BACKEND", "A B", "NULL", "null", "{A}",
                                   "\"A\"", "A\\B", "A\tB", "A\nB"})
    EXPECT_FALSE(ValueKeeps(changed)) << changed;
}

struct BadCase {
  std::string_view name;
  ColumnValue value;
  std::string_view type_name;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class EnumScanErrorTest : public ::testing::TestWithParam<BadCase> {};

// Runs both list types against the same unsupported value. The message names the list type first
// and the value's type second, as in "unsupported type for Roles: int64".
TEST_P(EnumScanErrorTest, NamesTypeAndKeepsList) {
  Roles roles = std::vector<Role>{RoleUser};
  auto r = ScanRoles(roles, GetParam().value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "unsupported type for Roles: " + std::string(GetParam().type_name));
  // value() throws on a null list, so a scan that reset its target before failing would be noticed
  // here as well.
  EXPECT_THAT(roles.value(), ElementsAre("USER"));

  ProjectTypes types = std::vector<ProjectType>{};
  auto t = ScanProjectTypes(types, GetParam().value);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(),
            "unsupported type for ProjectTypes: " + std::string(GetParam().type_name));
  // Presence and emptiness are checked apart, because a failed scan must not turn an empty list
  // into a null one.
  ASSERT_TRUE(types.has_value());
  EXPECT_TRUE(types->empty());
}

INSTANTIATE_TEST_SUITE_P(Enums, EnumScanErrorTest,
                         ::testing::Values(BadCase{"Integer", std::int64_t{42}, "int64"},
                                           BadCase{"Double", 1.5, "double"},
                                           BadCase{"Bool", true, "bool"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A result field as the database client hands it over.
struct FakeField {
  const char* text;
  bool null;
  bool is_null() const { return null; }
  const char* c_str() const { return text; }
  std::size_t size() const { return std::string_view(text).size(); }
};

// The first and third fields carry the same empty text and differ just in the flag, so null must
// be decided by is_null() and not by the text.
TEST(EnumFromField, NullFieldIsSqlNullAndOtherwiseText) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(FromField(FakeField{"", true})));
  EXPECT_EQ(std::get<std::string>(FromField(FakeField{"{USER}", false})), "{USER}");
  EXPECT_EQ(std::get<std::string>(FromField(FakeField{"", false})), "");
}

}  // namespace
}  // namespace quillon::enums
