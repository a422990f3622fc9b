// The column codecs against a real server: what they send is accepted as the column's type, and
// what the server writes back reads back equal, in any session time zone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/models/string_list.hpp"
#include "pkg/db/db.hpp"
#include "pkg/enums/enums.hpp"
#include "platform/timestamp.hpp"
#include "support/pg.hpp"

namespace quillon::models {
namespace {

using ::testing::ElementsAre;

class ColumnsPgTest : public ::testing::Test {
 protected:
  // One database serves the whole suite, as these tests only select values and leave no rows
  // behind. A failure here is kept in setup_error_ and reported by SetUp, once for each test.
  static void SetUpTestSuite() {
    auto created = testing::TestDatabase::Create();
    if (!created) {
      setup_error_ = created.error().Message();
      return;
    }
    database_ = std::move(*created);
    auto opened = db::Db::Open(database_->Dsn());
    if (!opened) {
      setup_error_ = "Db::Open failed: " + opened.error().Message();
      return;
    }
    db_ = std::move(*opened);
  }
  static void TearDownTestSuite() {
    // The connection is closed before the database it is open on goes away.
    db_.reset();
    database_.reset();
  }
  void SetUp() override {
    if (db_ == nullptr) FAIL() << setup_error_;
  }

  // The server's text of `sql` (one value) run in a session with `zone` as its time zone.
  static enums::ColumnValue select(std::string_view zone, std::string_view sql,
                                   const db::Params& params) {
    enums::ColumnValue out;
    // The `true` passed to set_config limits the zone to the current transaction, so both
    // statements must run in the same one. The setting ends with it and doesn't leak into the next
    // call.
    auto done = db_->Transaction([&](db::Tx& tx) -> Result<void> {
      if (auto set = tx.Exec("SELECT set_config('TimeZone', $1, true)", {std::string(zone)}); !set)
        return std::unexpected(set.error());
      auto row = tx.QueryOne(sql, params);
      if (!row) return std::unexpected(row.error());
      out = enums::FromField((*row)[0]);
      return {};
    });
    EXPECT_TRUE(done) << done.error().Message();
    return out;
  }

  static inline std::unique_ptr<testing::TestDatabase> database_;
  static inline std::unique_ptr<db::Db> db_;
  static inline std::string setup_error_;
};

TEST_F(ColumnsPgTest, TimestampsSurviveEverySessionZone) {
  // 1'711'846'799'999'999 is 2024-03-31 00:59:59.999999 UTC, just before Berlin's clocks jump. In
  // 1800 zone offsets can include seconds, and the value before the common era falls in 3 BC,
  // which the server writes with a BC suffix.
  const std::vector<Timestamp> values = {
      Timestamp(),                                         // unset: year 1
      Timestamp::FromUnixMicros(1'714'551'630'123'456),    // summer time in Berlin
      Timestamp::FromUnixMicros(1'711'846'799'999'999),    // the microsecond before DST
      Timestamp::FromUnixMicros(-5'364'662'400'000'000),   // 1800: local mean time
      Timestamp::FromUnixMicros(-62'200'000'000'000'001),  // before the common era
      Timestamp::MidnightUTC(2024, 2, 29),
  };
  // Besides whole hours, the zones cover offsets with a half hour on both sides of UTC.
  for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/St_Johns"}) {
    for (const auto& t : values) {
      auto text = select(zone, "SELECT $1::timestamptz", {t.SqlText()});
      ASSERT_TRUE(std::holds_alternative<std::string>(text));
      auto back = Timestamp::ParseSql(std::get<std::string>(text));
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, t) << zone << " " << t.SqlText() << " came back as "
                          << std::get<std::string>(text);
    }
  }
}

TEST_F(ColumnsPgTest, SqlTextRoundsAsTheServerDoes) {
  // 123'456'499 rounds down to 123'456 microseconds and 123'456'501 up to 123'457; 999'999'700
  // carries into the next second, and 7 becomes zero. None is an exact half.
  for (std::int32_t nanos : {123'456'499, 123'456'501, 999'999'700, 7}) {
    const auto t = Timestamp::FromUnix(1'714'551'630, nanos, false);
    // The server's own rounding of all nine digits.
    auto server = select("UTC", "SELECT $1::timestamptz", {t.RFC3339()});
    auto ours = select("UTC", "SELECT $1::timestamptz", {t.SqlText()});
    EXPECT_EQ(server, ours) << nanos;
  }
}

TEST_F(ColumnsPgTest, EnumArraysRoundTrip) {
  enums::Roles roles;
  ASSERT_TRUE(enums::ScanRoles(
      roles, select("UTC", "SELECT $1::user_role[]",
                    {enums::Value(std::vector<enums::Role>{enums::RoleAdmin, enums::RoleUser})})));
  EXPECT_THAT(roles.value(), ElementsAre("ADMIN", "USER"));

  // A missing list is sent as an empty array, not as NULL, so it reads back as present and empty.
  enums::ProjectTypes types;
  ASSERT_TRUE(enums::ScanProjectTypes(
      types, select("UTC", "SELECT $1::project_type[]", {enums::Value(std::nullopt)})));
  ASSERT_TRUE(types.has_value());
  EXPECT_TRUE(types->empty());

  // `types` still holds the empty list from above, so the scan of a real NULL has to clear it and
  // not merely leave it alone.
  ASSERT_TRUE(enums::ScanProjectTypes(types, select("UTC", "SELECT NULL::project_type[]", {})));
  EXPECT_FALSE(types.has_value());
}

TEST_F(ColumnsPgTest, StringListsRoundTripThroughJsonb) {
  // Spaces, HTML characters, quotes, a backslash, non-ASCII text and an empty string. The lists
  // are compared after parsing, since jsonb doesn't keep the original spacing of its text.
  const StringList photos =
      std::vector<std::string>{"/uploads/a b.webp", "<&>", "\"q\"\\", "\u00e9\u2028", ""};
  StringList back;
  ASSERT_TRUE(Scan(back, select("UTC", "SELECT $1::jsonb", {Value(photos).value()})));
  EXPECT_EQ(back, photos);

  ASSERT_TRUE(Scan(back, select("UTC", "SELECT $1::jsonb", {Value(std::nullopt).value()})));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());

  // Same distinction as for the enum arrays: only a NULL column gives an unset list.
  ASSERT_TRUE(Scan(back, select("UTC", "SELECT NULL::jsonb", {})));
  EXPECT_FALSE(back.has_value());
}

}  // namespace
}  // namespace quillon::models
