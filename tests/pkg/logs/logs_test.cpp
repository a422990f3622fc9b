/*
 * Tests the coloured route log: the method badge, the line printed when a route is registered, and
 * the decision whether to use colours. Printed text is caught by pointing the standard output
 * descriptor at a temporary file, and detection is tried on a pseudo-terminal and a pipe. The
 * colour choice is shared by the whole process, so the fixtures clear it after each test, and the
 * detection fixture also restores the environment variables it changes.
 */
#include "pkg/logs/logs.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/recorder.hpp"

namespace quillon::logs {
namespace {

// Points standard output at another descriptor for the lifetime of the object.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    // Text already buffered belongs to the old target, so it has to leave before the descriptor
    // changes.
    std::fflush(stdout);
    // This duplicate keeps the original output open while descriptor 1 points elsewhere.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    // Flushing comes before the switch back, or text printed during the redirection would end up
    // on the original output.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  // A copy would restore the output and close the saved descriptor a second time.
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int saved_ = -1;
};

// What `fn` printed to standard output.
template <class Fn>
std::string captureStdout(Fn fn) {
  std::FILE* file = std::tmpfile();
  {
    // The inner block ends the redirection, and with it flushes the output, before the file is
    // read.
    StdoutTo redirect(::fileno(file));
    fn();
  }
  std::string out;
  // The duplicated descriptor shares its position with the file, which is now behind the written
  // text, so reading has to start over from the beginning.
  std::rewind(file);
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  std::fclose(file);
  return out;
}

class LogsTest : public ::testing::Test {
 protected:
  // Drops any forced choice, so the next use detects again and no test inherits colours from the
  // one before.
  void TearDown() override { ForceColors(std::nullopt); }
};

struct BadgeCase {
  std::string_view method, plain, colour_codes;
};

// The method is padded to six characters with a space on either side: GET becomes 1 + 6 + 1 = 8
// characters, while the seven letters of OPTIONS are not cut and give 9. HEAD, OPTIONS and ANY
// share one colour.
TEST_F(LogsTest, MethodBadgeTextAndColours) {
  const BadgeCase cases[] = {
      {"GET", " GET    ", "1;97;42"},    {"POST", " POST   ", "1;97;42"},
      {"PUT", " PUT    ", "1;30;43"},    {"PATCH", " PATCH  ", "1;30;43"},
      {"DELETE", " DELETE ", "1;97;41"}, {"ANY", " ANY    ", "1;97;44"},
      {"HEAD", " HEAD   ", "1;97;44"},   {"OPTIONS", " OPTIONS ", "1;97;44"},
  };
  for (const BadgeCase& c : cases) {
    SCOPED_TRACE(c.method);
    ForceColors(false);
    EXPECT_EQ(methodBadge(c.method), c.plain);
    ForceColors(true);
    EXPECT_EQ(methodBadge(c.method),
              "\x1b[" + std::string(c.colour_codes) + "m" + std::string(c.plain) + "\x1b[22;0;0m");
  }
}

struct RouteCase {
  std::string_view name, pattern, line;
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RouteLogLineTest : public LogsTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteLogLineTest, PrintsBadgeAndPath) {
  ForceColors(false);
  // A new router for each case keeps an earlier registration from clashing with this one.
  http::Router router;
  std::string out =
      captureStdout([&] { RouteLog(router, GetParam().pattern, [](auto&, auto&) {}); });
  EXPECT_EQ(out, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RouteLogLineTest,
    ::testing::Values(
        RouteCase{"MethodAndPath", "GET /categories/{id}", " GET     /categories/{id}\n"},
        RouteCase{"MethodUpperCased", "delete /projects/{id}", " DELETE  /projects/{id}\n"},
        RouteCase{"PathTrimmed", "POST   /auth/login ", " POST    /auth/login\n"},
        RouteCase{"NoMethodIsAny", "/api/", " ANY     /api/\n"},
        RouteCase{"LongMethodNotCut", "OPTIONS /x", " OPTIONS  /x\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LogsTest, ColouredLine) {
  ForceColors(true);
  http::Router router;
  std::string out =
      captureStdout([&] { RouteLog(router, "PUT /stackitems/{id}", [](auto&, auto&) {}); });
  // The badge and the path each end with their own reset, so the space between them and the
  // newline stay uncoloured.
  EXPECT_EQ(out, "\x1b[1;30;43m PUT    \x1b[22;0;0m \x1b[34m/stackitems/{id}\x1b[0m\n");
}

TEST_F(LogsTest, RegistersBeforePrinting) {
  ForceColors(false);
  http::Router router;
  bool called = false;
  // The printed line is thrown away here; capturing just keeps it out of the test report.
  captureStdout([&] { RouteLog(router, "GET /health", [&](auto&, auto&) { called = true; }); });
  testing::Recorder w;
  auto r = testing::NewRequest("GET", "/health");
  router.ServeHTTP(w, r);
  EXPECT_TRUE(called);

  // A registration the router refuses prints nothing.
  std::string out = captureStdout([&] {
    // The pattern is already taken on this router, so registration throws. The exception is caught
    // inside the lambda, so the capture finishes normally and its text can be checked.
    EXPECT_THROW(RouteLog(router, "GET /health", [](auto&, auto&) {}), std::invalid_argument);
  });
  EXPECT_EQ(out, "");
}

// Colour detection needs a terminal on standard output, so it runs against a pseudo-terminal
// and, for the other case, a pipe.
class ColorDetectionTest : public LogsTest {
 protected:
  void SetUp() override {
    // Saved before anything that can fail, because GoogleTest runs TearDown even after a failed
    // SetUp and would otherwise restore the wrong values.
    saved_no_color_ = get("NO_COLOR");
    saved_term_ = get("TERM");
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    // The terminal side can be opened only after access has been granted and the lock removed.
    terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal_, 0);
    ASSERT_EQ(::pipe(pipe_), 0);
  }
  void TearDown() override {
    set("NO_COLOR", saved_no_color_);
    set("TERM", saved_term_);
    // Descriptors start at -1, so those that a failed SetUp never opened are skipped.
    for (int fd : {terminal_, master_, pipe_[0], pipe_[1]})
      if (fd >= 0) ::close(fd);
    LogsTest::TearDown();
  }

  // Detects afresh with standard output on `fd` and the given variables (nullopt: unset).
  static bool detect(int fd, std::optional<std::string> no_color, std::optional<std::string> term) {
    set("NO_COLOR", no_color);
    set("TERM", term);
    // Clearing the remembered choice comes after the variables are set and before the query, so
    // the answer reflects this call's settings. The redirection lasts until the result has been
    // computed.
    ForceColors(std::nullopt);
    StdoutTo redirect(fd);
    return ColorsEnabled();
  }

  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty stay distinct, and the text is copied because a later setenv may invalidate
    // the pointer.
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  }
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  int terminal_ = -1;
  int pipe_[2] = {-1, -1};

 private:
  std::optional<std::string> saved_no_color_, saved_term_;
  int master_ = -1;
};

// An unset TERM still allows colours on a terminal, while the value dumb turns them off. A
// NO_COLOR variable counts only if it is not empty.
TEST_F(ColorDetectionTest, OnlyOnTerminalWithoutOptOut) {
  EXPECT_TRUE(detect(terminal_, std::nullopt, "xterm-256color"));
  EXPECT_TRUE(detect(terminal_, std::nullopt, std::nullopt));
  EXPECT_TRUE(detect(terminal_, "", "xterm")) << "an empty NO_COLOR does not opt out";
  EXPECT_FALSE(detect(terminal_, "1", "xterm"));
  EXPECT_FALSE(detect(terminal_, std::nullopt, "dumb"));
  EXPECT_FALSE(detect(pipe_[1], std::nullopt, "xterm")) << "not a terminal";
}

TEST_F(ColorDetectionTest, DecidedOnceAtFirstUse) {
  EXPECT_TRUE(detect(terminal_, std::nullopt, "xterm"));
  set("NO_COLOR", "1");
  // By now NO_COLOR is set and standard output is no longer redirected to the terminal, yet the
  // first answer stands until ForceColors(std::nullopt) clears it.
  EXPECT_TRUE(ColorsEnabled());
  EXPECT_EQ(methodBadge("GET"), "\x1b[1;97;42m GET    \x1b[22;0;0m");
}

}  // namespace
}  // namespace quillon::logs
