/*
 * Checks how cookies and their dates are written and how a date moves by whole days.
 * FormatHTTPDate is tested first, because the cookie text and the day arithmetic are both checked
 * through its GMT form. The day tests depend on the TZ variable, which is state of the whole
 * process, so their fixture saves it and puts it back.
 */
#include "internal/auth/cookie.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillon::auth {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point atUnix(long long secs) { return system_clock::time_point{seconds{secs}}; }

TEST(FormatHTTPDate, IsTheFixedGMTForm) {
  EXPECT_EQ(FormatHTTPDate(atUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(atUnix(1136214245)), "Mon, 02 Jan 2006 15:04:05 GMT");
  // A fraction is cut off, not rounded: 999 ms past 15:04:05 still prints 05.
  EXPECT_EQ(FormatHTTPDate(atUnix(1136214245) + std::chrono::milliseconds(999)),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(atUnix(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(CookieString, AttributesInFixedOrder) {
  Cookie c{.Name = "refreshToken",
           .Value = "a.b.c",
           .Path = "/",
           .Expires = atUnix(0),
           .MaxAge = 0,
           .HttpOnly = true,
           .Secure = true,
           .SameSite = SameSite::None};
  EXPECT_EQ(c.String(),
            "refreshToken=a.b.c; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
            "HttpOnly; Secure; SameSite=None");
  // An empty MaxAge drops the attribute, whereas 0 above is written as Max-Age=0.
  c.MaxAge.reset();
  c.Secure = false;
  c.SameSite = SameSite::Lax;
  EXPECT_EQ(c.String(),
            "refreshToken=a.b.c; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
            "SameSite=Lax");
  EXPECT_EQ((Cookie{.Name = "n", .Value = ""}).String(), "n=");
}

// Runs with TZ set to `zone`, restoring the previous setting afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  // An empty saved_ means that TZ was not set at all, so TearDown removes it instead of setting it
  // to an empty string.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library takes up a changed TZ for certain only after tzset.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, AddDaysKeepsTheLocalWallClock) {
  use("UTC");
  EXPECT_EQ(AddDays(atUnix(1136214245), 1) - atUnix(1136214245), hours(24));
  // Berlin moved its clocks forward on 31 March 2024 at 02:00: noon to noon is 23 hours.
  use("Europe/Berlin");
  const auto saturday_noon = atUnix(1711796400);  // 2024-03-30 12:00 CET
  // Noon CET is 11:00 GMT and noon CEST is 10:00 GMT, which gives the 23 hours and the date below.
  EXPECT_EQ(AddDays(saturday_noon, 1) - saturday_noon, hours(23));
  EXPECT_EQ(FormatHTTPDate(AddDays(saturday_noon, 1)), "Sun, 31 Mar 2024 10:00:00 GMT");
  // The fraction of a second is kept.
  EXPECT_EQ(AddDays(saturday_noon + std::chrono::milliseconds(250), 1) - saturday_noon,
            hours(23) + std::chrono::milliseconds(250));
}

}  // namespace
}  // namespace quillon::auth
