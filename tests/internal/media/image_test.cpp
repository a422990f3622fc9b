#include "internal/media/image.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quillon::media {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& p, std::string_view body) {
  std::ofstream(p, std::ios::binary) << body;
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Each test gets its own TMPDIR, so "nothing left behind" is an exact check, and a scratch folder
// for its fixtures outside it.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("image-test-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    tmp = root_ / "tmp";
    work = root_ / "work";
    fs::create_directories(tmp);
    fs::create_directories(work);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    restoreEnv("TMPDIR", saved_tmpdir_);
    restoreEnv("PATH", saved_path_);
    fs::remove_all(root_);
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("quillon-media-")) names.push_back(name);
    }
    return names;
  }

  // A small real image made by ffmpeg itself from a generated source.
  std::string makeImage(std::string_view source, int frames, std::string_view file) const {
    const fs::path out = work / std::string(file);
    const std::string cmd = fmt::format("ffmpeg -v error -y -f lavfi -i '{}' -frames:v {} '{}'",
                                        source, frames, out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(out);
  }

  // Puts a shell script named ffmpeg alone on PATH.
  void fakeFfmpeg(std::string_view body) {
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    writeFile(bin / "ffmpeg", fmt::format("#!/bin/sh\n{}\n", body));
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
  }

  fs::path tmp, work;

 private:
  fs::path root_;
  std::optional<std::string> saved_tmpdir_ = getEnv("TMPDIR");
  std::optional<std::string> saved_path_ = getEnv("PATH");
};

MATCHER(IsWebp, "a RIFF container holding WEBP") {
  return arg.size() > 12 && arg.compare(0, 4, "RIFF") == 0 && arg.compare(8, 4, "WEBP") == 0;
}

TEST_F(ImageTest, ConvertsCommonRasterFormats) {
  struct Case {
    std::string_view file, source;
    int frames = 1;
  };
  const Case cases[] = {
      {"red.png", "color=red:s=16x16"},
      {"Red.JPG", "color=red:s=16x16"},
      {"red.bmp", "color=red:s=16x16"},
      {"still.gif", "color=blue:s=16x16"},
      {"animated.gif", "testsrc=s=16x16:r=10", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string image = makeImage(c.source, c.frames, c.file);
    ASSERT_FALSE(image.empty());
    auto webp = ConvertToWebp(image, c.file);
    ASSERT_TRUE(webp.has_value()) << webp.error().Message();
    EXPECT_THAT(*webp, IsWebp());
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

TEST_F(ImageTest, UndecodableInputFailsWithExitStatusAndFfmpegOutput) {
  auto webp = ConvertToWebp("this is no image at all", "broken.png");
  ASSERT_FALSE(webp.has_value());
  const std::string& msg = webp.error().Message();
  EXPECT_THAT(msg, StartsWith("media: ffmpeg webp conversion failed: exit status "));
  // ffmpeg names its input in its complaint, so the captured output is in the text.
  EXPECT_THAT(msg, HasSubstr(tmp.string() + "/quillon-media-"));
  ASSERT_TRUE(webp.error().Cause().has_value());
  EXPECT_THAT(webp.error().Cause()->Message(), MatchesRegex("exit status [0-9]+"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ImageTest, MissingFfmpegNamesTheLookupFailureWithNoOutput) {
  const fs::path empty = work / "empty";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  auto webp = ConvertToWebp("\x89PNG", "x.png");
  ASSERT_FALSE(webp.has_value());
  EXPECT_EQ(webp.error().Message(),
            "media: ffmpeg webp conversion failed: exec: \"ffmpeg\": executable file not found in "
            "$PATH: ");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ImageTest, RunsFfmpegWithTheFixedArgumentsNoInputAndTheServiceEnvironment) {
  const fs::path args = work / "args", input = work / "stdin";
  ::setenv("IMAGE_TEST_ARGS", args.c_str(), 1);
  ::setenv("IMAGE_TEST_STDIN", input.c_str(), 1);
  fakeFfmpeg(
      R"(printf '%s\n' "$@" > "$IMAGE_TEST_ARGS"; cat > "$IMAGE_TEST_STDIN"; printf x > "${15}")");
  auto webp = ConvertToWebp("pixels", "Holiday Photo.JPG");
  ::unsetenv("IMAGE_TEST_ARGS");
  ::unsetenv("IMAGE_TEST_STDIN");
  ASSERT_TRUE(webp.has_value()) << webp.error().Message();
  EXPECT_EQ(*webp, "x");

  std::vector<std::string> got;
  std::ifstream in(args);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 15u);
  EXPECT_THAT(got[2], MatchesRegex(".*/quillon-media-[0-9]+\\.jpg"));
  EXPECT_EQ(got[2].substr(0, got[2].rfind('/')), tmp.string());
  const std::vector<std::string> want{"-y",   "-i",  got[2],      "-c:v",        "libwebp",
                                      "-q:v", "80",  "-preset",   "picture",     "-loop",
                                      "0",    "-an", "-fps_mode", "passthrough", got[2] + ".webp"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(readFile(input), "");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ImageTest, ReportsEachWayFfmpegCanFail) {
  struct Case {
    std::string_view name, script, want;
  };
  const Case cases[] = {
      {"OutputInterleavedInOrder", "echo one; echo two >&2; echo three; exit 3",
       "media: ffmpeg webp conversion failed: exit status 3: one\ntwo\nthree\n"},
      {"KilledBySignal", "echo dying; kill -9 $$",
       "media: ffmpeg webp conversion failed: signal: Killed: dying\n"},
      {"EmptyOutputFile", ": > \"${15}\"", "media: ffmpeg produced an empty webp file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeFfmpeg(c.script);
    auto webp = ConvertToWebp("pixels", "a.png");
    ASSERT_FALSE(webp.has_value());
    EXPECT_EQ(webp.error().Message(), c.want);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
}

TEST_F(ImageTest, MissingOutputFileReturnsTheReadFailureUnchanged) {
  fakeFfmpeg("exit 0");
  auto webp = ConvertToWebp("pixels", "a.gif");
  ASSERT_FALSE(webp.has_value());
  EXPECT_THAT(webp.error().Message(),
              MatchesRegex("open .*/quillon-media-[0-9]+\\.gif\\.webp: No such file or directory"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ImageTest, WriteTempFileWritesAPrivateFileWhole) {
  const std::string body(3 << 20, 'q');
  auto first = writeTempFile(body, ".png");
  auto second = writeTempFile("", ".png");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), tmp);
  EXPECT_THAT(fs::path(*first).filename().string(), MatchesRegex("quillon-media-[0-9]+\\.png"));
  EXPECT_EQ(readFile(*first), body);
  EXPECT_EQ(readFile(*second), "");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ImageTest, WriteTempFileNeverOpensAnExistingNameAndRetries) {
  // A planted link under the first name must be neither followed nor replaced.
  const fs::path target = work / "target";
  writeFile(target, "keep");
  fs::create_symlink(target, tmp / "quillon-media-7.bmp");
  std::vector<std::uint32_t> draws{7, 8};
  std::size_t i = 0;
  auto path = detail::writeTempFileFrom("new", ".bmp", [&] { return draws.at(i++); });
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(*path, (tmp / "quillon-media-8.bmp").string());
  EXPECT_EQ(readFile(*path), "new");
  EXPECT_EQ(readFile(target), "keep");
}

TEST_F(ImageTest, WriteTempFileFailuresLeaveNothingBehind) {
  // A file size limit makes the write itself fail part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_big = writeTempFile(std::string(1 << 16, 'z'), ".jpg");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_THAT(too_big.error().Message(),
              MatchesRegex("write .*/quillon-media-[0-9]+\\.jpg: File too large"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  // The conversion passes a failed write on unchanged and runs nothing.
  ::setenv("TMPDIR", (work / "missing").c_str(), 1);
  auto webp = ConvertToWebp("pixels", "a.png");
  ASSERT_FALSE(webp.has_value());
  EXPECT_THAT(webp.error().Message(), StartsWith("open " + (work / "missing").string()));
  EXPECT_THAT(webp.error().Message(), EndsWith(": No such file or directory"));

  auto sneaky = writeTempFile("x", "./../../etc/x");
  ASSERT_FALSE(sneaky.has_value());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillon::media
