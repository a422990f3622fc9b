/*
 * Runs Load against a real .env file and the real process environment, and checks which source
 * wins, what defaults apply, how text becomes numbers, flags and lists, and the exact wording of
 * errors. The base fixture gives a case an empty temporary directory and unset variables, so
 * results don't depend on the machine. Table-driven cases build on it: they append lines to a
 * minimal valid file, set variables, load, and compare one field rendered as text. Working
 * directory, environment and log sink belong to the whole process, so cases must not run side by
 * side in threads. A variable that a new case sets must also be added to the name list, or it
 * leaks into later cases.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/dotenv.hpp"
#include "platform/log.hpp"

namespace quillon::config {
namespace {

namespace fs = std::filesystem;

// Every name a case sets, in the environment or through a .env file.
constexpr std::string_view kNames[] = {"DSN",
                                       "JWT_SECRET",
                                       "SECURE_COOKIES",
                                       "PORT",
                                       "CLIENT_URL",
                                       "MINIO_ENDPOINT",
                                       "MINIO_ROOT_USER",
                                       "MINIO_ROOT_PASSWORD",
                                       "MINIO_BUCKET",
                                       "MINIO_USE_SSL",
                                       "LOGIN_FAILURES_PER_EMAIL",
                                       "LOGIN_FAILURES_PER_CLIENT",
                                       "LOGIN_FAILURE_WINDOW",
                                       "TRUSTED_PROXIES",
                                       "FFMPEG_MEMORY_MB",
                                       "DB_MAX_CONNECTIONS",
                                       "ANSWER_CACHE_MB",
                                       "BASE"};

// A minimal file that Load accepts. It ends with a line feed so that a case can append lines, and
// since a later line wins, an appended PORT=8100 replaces the 8000 here.
constexpr std::string_view kRequired =
    "DSN=postgres://db\nJWT_SECRET=secret\nPORT=8000\nCLIENT_URL=http://localhost:5173\n";

// Runs each case in a fresh directory with the configuration variables cleared; puts the
// working directory and the variables back afterwards.
class LoadTest : public ::testing::Test {
 protected:
  // The old directory is recorded before anything can fail, because gtest runs TearDown even after
  // a fatal failure in SetUp and needs a place to return to.
  void SetUp() override {
    old_dir_ = fs::current_path();
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string, and it holds the real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "quillon-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    for (std::string_view name : kNames) {
      // The copy gives getenv and unsetenv the terminating null that a string_view doesn't
      // promise.
      std::string key(name);
      const char* v = std::getenv(key.c_str());
      // The value is copied before the variable is unset, since the pointer from getenv may not
      // outlive that. An unset variable is stored as nullopt and not as "", because an empty
      // variable overrides the file while an unset one doesn't.
      saved_.emplace_back(key, v == nullptr ? std::nullopt : std::optional<std::string>(v));
      ::unsetenv(key.c_str());
    }
  }
  // Undoes SetUp and whatever the case changed, also when an assertion ended the case early.
  void TearDown() override {
    // A case's sink may capture locals of a test body that has already returned, so it is replaced
    // before anything else can log.
    log::SetSink({});
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The process leaves the temporary directory before it is deleted; otherwise its working
    // directory would no longer exist.
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }

  // The relative name lands in the case's temporary directory, and a second call replaces the
  // earlier text. Binary mode keeps line ends as given. The stream is a temporary, so the file is
  // flushed and closed before the function returns and Load can read it.
  static void WriteEnvFile(std::string_view text) {
    std::ofstream(".env", std::ios::binary) << text;
  }
  // The last argument of setenv makes it overwrite, so a case can replace a value it has set
  // before.
  static void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  fs::path old_dir_;
  fs::path dir_;
  // One entry for each name in kNames; nullopt means the variable was unset and is to be unset
  // again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The .env file is mandatory: all four required variables are present in the environment, yet the
// load stops at the failed open.
TEST_F(LoadTest, MissingFileFailsEvenWhenEnvironmentHasEverything) {
  for (auto [name, value] :
       {std::pair{"DSN", "d"}, {"JWT_SECRET", "s"}, {"PORT", "1"}, {"CLIENT_URL", "http://c"}})
    SetEnv(name, value);
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "config: cannot load .env: open .env: no such file or directory");
}

// A directory can be opened for reading but not read, which reaches the read error instead of the
// open error of the case above.
TEST_F(LoadTest, UnreadableFileFails) {
  fs::create_directory(".env");
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "config: cannot load .env: read .env: is a directory");
}

// The parser's own message follows the prefix unchanged. In the second text the quote never
// closes, and the message quotes the value up to its line end.
TEST_F(LoadTest, ParserErrorsArePrefixed) {
  for (
      auto [text, want] :
      {std::pair{
           "BAD-NAME=1\n",
           R"(config: cannot load .env: unexpected character "-" in variable name near "BAD-NAME=1")"},
       {"DSN=\"x\n", "config: cannot load .env: unterminated quoted value \"x"}}) {
    WriteEnvFile(text);
    auto got = Load();
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// PORT=1 is a good line ahead of the bad one, so this would catch a loader that exports pairs
// while it is still parsing. SetUp has unset PORT, so a null here means that nothing was written.
TEST_F(LoadTest, FailureLeavesEnvironmentAsItWas) {
  WriteEnvFile("PORT=1\nBAD-NAME=1\n");
  ASSERT_FALSE(Load().has_value());
  EXPECT_EQ(std::getenv("PORT"), nullptr);
}

// A required value counts as missing when it is absent, empty or blank. The message lists all
// missing names at once in a fixed order, DSN, JWT_SECRET, PORT, CLIENT_URL, whatever order the
// file has.
TEST_F(LoadTest, MissingRequiredNamedInListOrder) {
  struct Case {
    std::string_view name, file;
    std::vector<std::pair<std::string, std::string>> env;
    std::string_view want;
  };
  // The environment is consulted before the blank check: DSN=" " there hides the usable DSN of the
  // file and is reported, and an empty PORT hides 8000 in the same way.
  const Case cases[] = {
      {"DsnAndPort", "JWT_SECRET=s\nCLIENT_URL=http://c\n", {}, "DSN, PORT"},
      {"BlankValuesAndOneMissing",
       "DSN=\" \"\nPORT=\"\t \"\nCLIENT_URL=' '\n",
       {},
       "DSN, JWT_SECRET, PORT, CLIENT_URL"},
      {"BlankInEnvironment", kRequired, {{"DSN", " "}, {"CLIENT_URL", "\n"}}, "DSN, CLIENT_URL"},
      {"EmptyInEnvironmentWinsOverFile", kRequired, {{"PORT", ""}}, "PORT"},
      {"EmptyFile", "", {}, "DSN, JWT_SECRET, PORT, CLIENT_URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so variables are cleared between them. Without this the blank
    // DSN and CLIENT_URL of the third row would also be reported in the fourth, which expects PORT
    // alone.
    for (std::string_view name : kNames) ::unsetenv(std::string(name).c_str());
    WriteEnvFile(c.file);
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "config: missing required variables in .env: " + std::string(c.want));
  }
}

// A copied example file must not start the service: anyone who read it could sign tokens. The
// placeholder is taken from the example file itself, so the two cannot drift apart.
TEST_F(LoadTest, TheExampleSecretIsRefused) {
  // The path starts at the source tree because the working directory is the temporary one by now.
  std::ifstream in(std::string(QUILLON_SOURCE_DIR) + "/.env.example", std::ios::binary);
  const std::string example{std::istreambuf_iterator<char>(in), {}};
  auto pairs = ParseDotenv(example);
  ASSERT_TRUE(pairs) << pairs.error().Message();
  std::string placeholder;
  // The loop keeps the last match, in line with the rule that a later line wins.
  for (const auto& [name, value] : *pairs)
    if (name == "JWT_SECRET") placeholder = value;
  // If the example file had no secret, the rows below would test an empty or blank value and fail
  // with the message for missing variables, so the test stops here with a clearer cause.
  ASSERT_FALSE(placeholder.empty());

  const std::string refused =
      "config: JWT_SECRET is still the example value of .env.example; set a random secret of "
      "your own, for example the output of: openssl rand -hex 32";
  struct Case {
    std::string_view name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> env;
    bool starts;
  };
  // Surrounding blanks don't get the placeholder past the check, although LeadingSpaceKept below
  // shows that the secret is stored untrimmed. The last row adds a suffix and must load, which
  // also proves that the rest of the example file is a valid configuration.
  const Case cases[] = {
      {"TheExampleFileAsItIs", example, {}, false},
      {"FromTheEnvironment", std::string(kRequired), {{"JWT_SECRET", placeholder}}, false},
      {"WithSurroundingSpace",
       std::string(kRequired),
       {{"JWT_SECRET", " " + placeholder + "\t"}},
       false},
      {"ExampleChanged", example, {{"JWT_SECRET", placeholder + "-7f3a"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("JWT_SECRET");
    WriteEnvFile(c.file);
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    auto got = Load();
    // A non-fatal check, so one failing row doesn't hide the rows after it; the message is
    // compared only when there is an error to read.
    EXPECT_EQ(got.has_value(), c.starts);
    if (!got) {
      EXPECT_EQ(got.error().Message(), refused);
    }
  }
}

// A short secret only warns, once, on the standard log; the service starts all the same.
TEST_F(LoadTest, ASecretUnder32BytesIsWarnedAbout) {
  std::vector<std::string> lines;
  // The first 20 characters of a line are a prefix left out of the comparison; a shorter line
  // would make substr throw. The lambda holds a reference to the local vector, which is why
  // TearDown has to replace the sink.
  log::SetSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  // 31 and 32 sit on either side of the limit, so a check written as "32 or less" would fail here.
  for (std::size_t size : {31u, 32u, 64u}) {
    SCOPED_TRACE(size);
    // Warnings are counted per size; the line logged for 31 would otherwise still be there when 32
    // expects none.
    lines.clear();
    ::unsetenv("JWT_SECRET");
    // The appended JWT_SECRET overrides the one in the required lines. If the earlier line won,
    // the warning would report the 6 bytes of "secret" instead of 31.
    WriteEnvFile(std::string(kRequired) + "JWT_SECRET=" + std::string(size, 'k') + "\n");
    ASSERT_TRUE(Load().has_value());
    if (size < 32) {
      // ElementsAre with a single element also fails on a second warning, so a repeated line is
      // caught.
      EXPECT_THAT(
          lines,
          ::testing::ElementsAre(
              "⚠️  JWT_SECRET is only 31 bytes long — a short secret may be guessed from "
              "any one token, and then any token forged; use at least 32 random bytes, "
              "for example the output of: openssl rand -hex 32\n"));
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    }
  }
}

// Turns a flag into text, so that fields of different types can share one string comparison.
std::string yesNo(bool b) { return b ? "true" : "false"; }

// One row of the field tables: input from the file and the environment, a function that picks a
// field and renders it as text, and the text expected. PrintTo makes gtest show the row's name
// instead of the raw bytes of the struct.
struct FieldCase {
  std::string_view name;
  std::string file;  // appended to the required lines
  std::vector<std::pair<std::string, std::string>> env;
  std::function<std::string(const Config&)> field;
  std::string want;
  friend void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one LoadTest already has.
class LoadFieldTest : public LoadTest, public ::testing::WithParamInterface<FieldCase> {};

// Shared body of the tables below: the row's lines go after the required ones, so they can
// override them, and both sources are in place before Load runs.
TEST_P(LoadFieldTest, ReadsField) {
  const FieldCase& c = GetParam();
  WriteEnvFile(std::string(kRequired) + c.file);
  for (const auto& [name, value] : c.env) SetEnv(name, value);
  auto got = Load();
  // The streamed message is evaluated only when the assertion fails, so error() isn't called on a
  // successful result.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(c.field(*got), c.want);
}

std::string port(const Config& c) { return c.Network.Port; }
std::string bucket(const Config& c) { return c.Storage.Bucket; }
std::string secureCookies(const Config& c) { return yesNo(c.Auth.SecureCookies); }
std::string useSSL(const Config& c) { return yesNo(c.Storage.UseSSL); }

// Precedence and references. The environment beats the file, and within the file the later line
// beats the earlier. References see earlier file lines alone: with BASE=80 in the environment,
// PORT=${BASE}1 gives "1" and not "801". Row names become part of the test names, so within a
// table they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Environment, LoadFieldTest,
    ::testing::Values(
        FieldCase{"FileValue", "", {}, port, "8000"},
        FieldCase{"EnvironmentWinsOverFile", "", {{"PORT", "9000"}}, port, "9000"},
        FieldCase{"LaterLineWins", "PORT=8100\n", {}, port, "8100"},
        FieldCase{"LeadingSpaceKept",
                  "",
                  {{"JWT_SECRET", " s3"}},
                  [](const Config& c) { return c.Auth.Secret; },
                  " s3"},
        FieldCase{"QuotedTextStoredUntrimmed",
                  "CLIENT_URL=\" http://c/ \"\n",
                  {},
                  [](const Config& c) { return c.Network.ClientUrl; },
                  " http://c/ "},
        FieldCase{"AllTextFields",
                  "MINIO_ENDPOINT=s3:9000\nMINIO_ROOT_USER=u\nMINIO_ROOT_PASSWORD=p\n",
                  {},
                  [](const Config& c) {
                    // The bars keep neighbouring values apart, so a value stored in the wrong
                    // field changes the text.
                    return c.Db.Dsn + "|" + c.Auth.Secret + "|" + c.Network.ClientUrl + "|" +
                           c.Storage.Endpoint + "|" + c.Storage.AccessKey + "|" +
                           c.Storage.SecretKey;
                  },
                  "postgres://db|secret|http://localhost:5173|s3:9000|u|p"},
        FieldCase{"StorageTextsDefaultEmpty",
                  "",
                  {},
                  [](const Config& c) {
                    // The joined text is empty only if all three fields are.
                    return c.Storage.Endpoint + c.Storage.AccessKey + c.Storage.SecretKey;
                  },
                  ""},
        FieldCase{"ReferenceToEarlierLine", "BASE=80\nPORT=\"${BASE}00\"\n", {}, port, "8000"},
        FieldCase{"ReferenceToLaterLine", "PORT=\"${BASE}00\"\nBASE=80\n", {}, port, "00"},
        FieldCase{"ReferenceIgnoresEnvironment", "PORT=${BASE}1\n", {{"BASE", "80"}}, port, "1"}),
    [](const auto& p) { return std::string(p.param.name); });

// An empty value selects the default even when it comes from the environment: it first overrides
// photos from the file and is then replaced by the default. Two quoted spaces aren't empty and are
// kept, unlike in the required variables, where blank counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Bucket, LoadFieldTest,
    ::testing::Values(
        FieldCase{"Unset", "", {}, bucket, "tessarine"},
        FieldCase{"Empty", "MINIO_BUCKET=\n", {}, bucket, "tessarine"},
        FieldCase{"EmptyInEnvironment",
                  "MINIO_BUCKET=photos\n",
                  {{"MINIO_BUCKET", ""}},
                  bucket,
                  "tessarine"},
        FieldCase{"Set", "MINIO_BUCKET=photos\n", {}, bucket, "photos"},
        FieldCase{"SpacesKept", "MINIO_BUCKET='  '\n", {}, bucket, "  "},
        FieldCase{"CommentCut", "MINIO_BUCKET=photos # where files go\n", {}, bucket, "photos"},
        FieldCase{"CommentInQuotesKept",
                  "MINIO_BUCKET=\"photos # where\"\n",
                  {},
                  bucket,
                  "photos # where"},
        FieldCase{"HashAfterLetterKept", "MINIO_BUCKET=photos#2\n", {}, bucket, "photos#2"}),
    [](const auto& p) { return std::string(p.param.name); });

// The value goes through the environment, so the .env parser can't trim or unquote it, and " true"
// reaches the flag check with its space.
FieldCase flag(std::string_view name, std::string value, bool want) {
  return FieldCase{name, "", {{"SECURE_COOKIES", std::move(value)}}, secureCookies, yesNo(want)};
}

// Six spellings count as true: 1, t, T, true, TRUE and True. The other texts tried here, such as
// "yes", "on" and "tRUE", load without an error and give false, so a typo quietly turns the flag
// off.
INSTANTIATE_TEST_SUITE_P(
    Flags, LoadFieldTest,
    ::testing::Values(flag("One", "1", true), flag("LowerT", "t", true), flag("UpperT", "T", true),
                      flag("UpperTrue", "TRUE", true), flag("LowerTrue", "true", true),
                      flag("TitleTrue", "True", true), flag("Zero", "0", false),
                      flag("UpperFalse", "FALSE", false), flag("Yes", "yes", false),
                      flag("TitleYes", "Yes", false), flag("On", "on", false),
                      flag("MixedCase", "tRUE", false), flag("Padded", " true", false),
                      flag("Empty", "", false),
                      FieldCase{"FromFile",
                                "SECURE_COOKIES=TRUE\nMINIO_USE_SSL=1\n",
                                {},
                                [](const Config& c) { return secureCookies(c) + "," + useSSL(c); },
                                "true,true"},
                      FieldCase{"UnsetIsFalse", "", {}, useSSL, "false"}),
    [](const auto& p) { return std::string(p.param.name); });

// "per email, per client, window in seconds, proxies".
std::string loginLimits(const Config& c) {
  std::string out = std::to_string(c.Auth.LoginFailuresPerEmail) + "," +
                    std::to_string(c.Auth.LoginFailuresPerClient) + "," +
                    std::to_string(c.Auth.LoginFailureWindow.count()) + ",";
  // A space follows each address, so an empty list leaves the text ending in the comma, as in
  // "5,20,900,".
  for (const std::string& p : c.Network.TrustedProxies) out += p + " ";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    LoginLimits, LoadFieldTest,
    ::testing::Values(FieldCase{"Defaults", "", {}, loginLimits, "5,20,900,"},
                      FieldCase{
                          "EmptyIsDefault",
                          "LOGIN_FAILURES_PER_EMAIL=\nLOGIN_FAILURE_WINDOW=\nTRUSTED_PROXIES=\n",
                          {},
                          loginLimits,
                          "5,20,900,"},
                      FieldCase{"Set",
                                "LOGIN_FAILURES_PER_EMAIL=3\nLOGIN_FAILURES_PER_CLIENT=0\n"
                                "LOGIN_FAILURE_WINDOW=60\n",
                                {{"TRUSTED_PROXIES", " 10.0.0.1 ,::FFFF:10.0.0.2,, 2001:DB8::1"}},
                                loginLimits,
                                "3,0,60,10.0.0.1 10.0.0.2 2001:db8::1 "}),
    [](const auto& p) { return std::string(p.param.name); });

// A malformed number or address stops the load instead of falling back to the default. The message
// names the variable and quotes the text that was refused.
TEST_F(LoadTest, BadLoginLimitsStopTheStart) {
  struct Case {
    std::string name, value, want;
  };
  const Case cases[] = {
      {"LOGIN_FAILURES_PER_EMAIL", "-1",
       R"(config: LOGIN_FAILURES_PER_EMAIL must be a whole number from 0 up, not "-1")"},
      {"LOGIN_FAILURES_PER_CLIENT", "5x",
       R"(config: LOGIN_FAILURES_PER_CLIENT must be a whole number from 0 up, not "5x")"},
      {"LOGIN_FAILURES_PER_CLIENT", "99999999999",
       R"(config: LOGIN_FAILURES_PER_CLIENT must be a whole number from 0 up, not "99999999999")"},
      {"LOGIN_FAILURE_WINDOW", "0",
       R"(config: LOGIN_FAILURE_WINDOW must be a whole number from 1 up, not "0")"},
      {"LOGIN_FAILURE_WINDOW", "15m",
       R"(config: LOGIN_FAILURE_WINDOW must be a whole number from 1 up, not "15m")"},
      {"TRUSTED_PROXIES", "10.0.0.1, proxy.local",
       R"(config: TRUSTED_PROXIES holds "proxy.local", not an IP address)"},
      {"TRUSTED_PROXIES", "10.0.0.0/8",
       R"(config: TRUSTED_PROXIES holds "10.0.0.0/8", not an IP address)"},
      {"DB_MAX_CONNECTIONS", "-3",
       R"(config: DB_MAX_CONNECTIONS must be a whole number from 0 up, not "-3")"},
      {"ANSWER_CACHE_MB", "64MB",
       R"(config: ANSWER_CACHE_MB must be a whole number from 0 up, not "64MB")"},
      {"ANSWER_CACHE_MB", "-1",
       R"(config: ANSWER_CACHE_MB must be a whole number from 0 up, not "-1")"},
  };
  // The file stays the same for all rows; a row changes one variable in the environment and unsets
  // it at the end of the loop, so the next error can't come from an earlier row. If an assertion
  // returns first, TearDown cleans up.
  WriteEnvFile(kRequired);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    SetEnv(c.name, c.value);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    ::unsetenv(c.name.c_str());
  }
}

std::string dbCeiling(const Config& c) { return std::to_string(c.Db.MaxConnections); }

// An unset variable gives 0, not an error.
INSTANTIATE_TEST_SUITE_P(
    DbCeiling, LoadFieldTest,
    ::testing::Values(FieldCase{"UnsetIsNone", "", {}, dbCeiling, "0"},
                      FieldCase{"Set", "DB_MAX_CONNECTIONS=24\n", {}, dbCeiling, "24"}),
    [](const auto& p) { return std::string(p.param.name); });

std::string cacheBudget(const Config& c) { return std::to_string(c.Cache.Budget); }

// The variable counts MiB and the field holds bytes: 3 * 1048576 = 3145728, and the default is 64
// * 1048576 = 67108864. Empty means the default, while an explicit 0 stays 0, so the two can't be
// treated alike.
INSTANTIATE_TEST_SUITE_P(
    CacheBudget, LoadFieldTest,
    ::testing::Values(FieldCase{"UnsetIs64MiB", "", {}, cacheBudget, "67108864"},
                      FieldCase{"EmptyIs64MiB", "ANSWER_CACHE_MB=\n", {}, cacheBudget, "67108864"},
                      FieldCase{"InMiB", "ANSWER_CACHE_MB=3\n", {}, cacheBudget, "3145728"},
                      FieldCase{"ZeroTurnsItOff", "ANSWER_CACHE_MB=0\n", {}, cacheBudget, "0"}),
    [](const auto& p) { return std::string(p.param.name); });

std::string convertMemory(const Config& c) { return std::to_string(c.Media.ConvertMemory); }

// MiB to bytes again, with 1024 MiB as the default: 1024 * 1048576 = 1073741824. An explicit 0
// must come through as 0, since it means no bound.
INSTANTIATE_TEST_SUITE_P(
    ConvertMemory, LoadFieldTest,
    ::testing::Values(FieldCase{"UnsetIsOneGiB", "", {}, convertMemory, "1073741824"},
                      FieldCase{
                          "EmptyIsOneGiB", "FFMPEG_MEMORY_MB=\n", {}, convertMemory, "1073741824"},
                      FieldCase{"InMiB", "FFMPEG_MEMORY_MB=512\n", {}, convertMemory, "536870912"},
                      FieldCase{"ZeroIsNoBound", "FFMPEG_MEMORY_MB=0\n", {}, convertMemory, "0"}),
    [](const auto& p) { return std::string(p.param.name); });

// Signs, blanks, fractions and units are refused, and so is a number whose byte count overflows.
// 17592186044416 is 2^44; times 2^20 it is 2^64, which would wrap to 0 in 64 bits and silently
// mean no bound.
TEST_F(LoadTest, ConvertMemoryMustBeAWholeNumberOfMiB) {
  for (std::string bad : {"abc", "-1", "+5", "1.5", " 5", "512MB", "17592186044416"}) {
    SCOPED_TRACE(bad);
    WriteEnvFile(kRequired);
    // Set through the environment because the parser would trim an unquoted " 5" to a valid 5.
    SetEnv("FFMPEG_MEMORY_MB", bad);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "config: FFMPEG_MEMORY_MB must be a whole number of MiB (0 for no bound), not \"" +
                  bad + "\"");
  }
}

using LoadConfigDeathTest = LoadTest;

// The fresh directory has no .env, which is enough to make the load fail. The suite name ends in
// DeathTest because gtest runs such suites before the others.
TEST_F(LoadConfigDeathTest, ExitsWithStatusTwoAndMessage) {
  // LoadConfig ends the process, so gtest runs it in a child and checks the exit status and
  // standard error there. The expected text is a regular expression, hence the escaped dots.
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(2),
              "config: cannot load \\.env: open \\.env: no such file or directory");
}

}  // namespace
}  // namespace quillon::config
