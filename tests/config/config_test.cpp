#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::config {
namespace {

namespace fs = std::filesystem;

// Every name a case sets, in the environment or through a .env file.
constexpr std::string_view kNames[] = {
    "DSN",          "JWT_SECRET",     "SECURE_COOKIES",   "PORT",
    "CLIENT_URL",   "MINIO_ENDPOINT", "MINIO_ROOT_USER",  "MINIO_ROOT_PASSWORD",
    "MINIO_BUCKET", "MINIO_USE_SSL",  "FFMPEG_MEMORY_MB", "BASE"};

constexpr std::string_view kRequired =
    "DSN=postgres://db\nJWT_SECRET=secret\nPORT=8000\nCLIENT_URL=http://localhost:5173\n";

// Runs each case in a fresh directory with the configuration variables cleared; puts the
// working directory and the variables back afterwards.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "quillon-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    for (std::string_view name : kNames) {
      std::string key(name);
      const char* v = std::getenv(key.c_str());
      saved_.emplace_back(key, v == nullptr ? std::nullopt : std::optional<std::string>(v));
      ::unsetenv(key.c_str());
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }

  static void WriteEnvFile(std::string_view text) {
    std::ofstream(".env", std::ios::binary) << text;
  }
  static void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  fs::path old_dir_;
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoadTest, MissingFileFailsEvenWhenEnvironmentHasEverything) {
  for (auto [name, value] :
       {std::pair{"DSN", "d"}, {"JWT_SECRET", "s"}, {"PORT", "1"}, {"CLIENT_URL", "http://c"}})
    SetEnv(name, value);
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "config: cannot load .env: open .env: no such file or directory");
}

TEST_F(LoadTest, UnreadableFileFails) {
  fs::create_directory(".env");
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "config: cannot load .env: read .env: is a directory");
}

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

TEST_F(LoadTest, FailureLeavesEnvironmentAsItWas) {
  WriteEnvFile("PORT=1\nBAD-NAME=1\n");
  ASSERT_FALSE(Load().has_value());
  EXPECT_EQ(std::getenv("PORT"), nullptr);
}

TEST_F(LoadTest, MissingRequiredNamedInListOrder) {
  struct Case {
    std::string_view name, file;
    std::vector<std::pair<std::string, std::string>> env;
    std::string_view want;
  };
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
    for (std::string_view name : kNames) ::unsetenv(std::string(name).c_str());
    WriteEnvFile(c.file);
    for (const auto& [name, value] : c.env) SetEnv(name, value);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "config: missing required variables in .env: " + std::string(c.want));
  }
}

std::string yesNo(bool b) { return b ? "true" : "false"; }

struct FieldCase {
  std::string_view name;
  std::string file;  // appended to the required lines
  std::vector<std::pair<std::string, std::string>> env;
  std::function<std::string(const Config&)> field;
  std::string want;
  friend void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }
};

class LoadFieldTest : public LoadTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(LoadFieldTest, ReadsField) {
  const FieldCase& c = GetParam();
  WriteEnvFile(std::string(kRequired) + c.file);
  for (const auto& [name, value] : c.env) SetEnv(name, value);
  auto got = Load();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(c.field(*got), c.want);
}

std::string port(const Config& c) { return c.Network.Port; }
std::string bucket(const Config& c) { return c.Storage.Bucket; }
std::string secureCookies(const Config& c) { return yesNo(c.Auth.SecureCookies); }
std::string useSSL(const Config& c) { return yesNo(c.Storage.UseSSL); }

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
                    return c.Db.Dsn + "|" + c.Auth.Secret + "|" + c.Network.ClientUrl + "|" +
                           c.Storage.Endpoint + "|" + c.Storage.AccessKey + "|" +
                           c.Storage.SecretKey;
                  },
                  "postgres://db|secret|http://localhost:5173|s3:9000|u|p"},
        FieldCase{"StorageTextsDefaultEmpty",
                  "",
                  {},
                  [](const Config& c) {
                    return c.Storage.Endpoint + c.Storage.AccessKey + c.Storage.SecretKey;
                  },
                  ""},
        FieldCase{"ReferenceToEarlierLine", "BASE=80\nPORT=\"${BASE}00\"\n", {}, port, "8000"},
        FieldCase{"ReferenceToLaterLine", "PORT=\"${BASE}00\"\nBASE=80\n", {}, port, "00"},
        FieldCase{"ReferenceIgnoresEnvironment", "PORT=${BASE}1\n", {{"BASE", "80"}}, port, "1"}),
    [](const auto& p) { return std::string(p.param.name); });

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

FieldCase flag(std::string_view name, std::string value, bool want) {
  return FieldCase{name, "", {{"SECURE_COOKIES", std::move(value)}}, secureCookies, yesNo(want)};
}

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

std::string convertMemory(const Config& c) { return std::to_string(c.Media.ConvertMemory); }

INSTANTIATE_TEST_SUITE_P(
    ConvertMemory, LoadFieldTest,
    ::testing::Values(FieldCase{"UnsetIsOneGiB", "", {}, convertMemory, "1073741824"},
                      FieldCase{
                          "EmptyIsOneGiB", "FFMPEG_MEMORY_MB=\n", {}, convertMemory, "1073741824"},
                      FieldCase{"InMiB", "FFMPEG_MEMORY_MB=512\n", {}, convertMemory, "536870912"},
                      FieldCase{"ZeroIsNoBound", "FFMPEG_MEMORY_MB=0\n", {}, convertMemory, "0"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LoadTest, ConvertMemoryMustBeAWholeNumberOfMiB) {
  for (std::string bad : {"abc", "-1", "+5", "1.5", " 5", "512MB", "17592186044416"}) {
    SCOPED_TRACE(bad);
    WriteEnvFile(kRequired);
    SetEnv("FFMPEG_MEMORY_MB", bad);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "config: FFMPEG_MEMORY_MB must be a whole number of MiB (0 for no bound), not \"" +
                  bad + "\"");
  }
}

using LoadConfigDeathTest = LoadTest;

TEST_F(LoadConfigDeathTest, ExitsWithStatusTwoAndMessage) {
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(2),
              "config: cannot load \\.env: open \\.env: no such file or directory");
}

}  // namespace
}  // namespace quillon::config
