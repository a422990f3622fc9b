/*
 * Runs image conversion end to end, with the real ffmpeg where the picture matters and a shell
 * script in its place where arguments, timing or failure matter. The fixture points TMPDIR at a
 * fresh folder; a test then calls the conversion, the temporary file writer or the stale folder
 * sweep and checks the result or error text together with what remains in that folder. Scripts
 * report back through files in the work folder, whose paths reach them in environment variables.
 * TMPDIR, PATH and those variables belong to the whole process, so tests must not run side by side
 * in one process, and each change has to be undone.
 */
#include "internal/media/image.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/huge_png.hpp"

namespace quillon::media {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that need content have to check for it.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream is a temporary, so the file is flushed and closed by the
// time this returns, and a script written here can be run at once.
void writeFile(const fs::path& p, std::string_view body) {
  std::ofstream(p, std::ios::binary) << body;
}

// Copies the value, because a later setenv or unsetenv may invalidate the pointer getenv returned.
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

// A variable that was absent is removed again rather than left set to an empty string.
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
  // The root must be worked out before TMPDIR is changed, since temp_directory_path reads that
  // variable; in the other order the root would land inside its own tmp.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("image-test-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died earlier may have left a folder of the same name.
    fs::remove_all(root_);
    tmp = root_ / "tmp";
    work = root_ / "work";
    fs::create_directories(tmp);
    fs::create_directories(work);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // Runs after a fatal assertion too, so tests may return early with PATH still changed.
  void TearDown() override {
    restoreEnv("TMPDIR", saved_tmpdir_);
    restoreEnv("PATH", saved_path_);
    fs::remove_all(root_);
  }

  // Looks only at the top level of tmp and only for the three prefixes, so entries with other
  // names do not count as leftovers.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("quillon-media-") || name.starts_with("quillon-convert-") ||
          name.starts_with("quillon-new-"))
        names.push_back(name);
    }
    return names;
  }

  // A small real image made by ffmpeg itself from a generated source.
  std::string makeImage(std::string_view source, int frames, std::string_view file) const {
    const fs::path out = work / std::string(file);
    // The frame limit is what ends the command: the color source has no end of its own. The output
    // format follows from the extension of the file name.
    const std::string cmd = fmt::format("ffmpeg -v error -y -f lavfi -i '{}' -frames:v {} '{}'",
                                        source, frames, out.string());
    // A fatal assertion needs a void function, so a failure is only recorded here and the caller
    // gets whatever could be read, possibly nothing.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(out);
  }

  // Puts a shell script named ffmpeg alone on PATH; the script itself runs with the usual PATH,
  // so that it may call the real one.
  void fakeFfmpeg(std::string_view body) {
    // Each call overwrites the previous script, so a loop can install one per case. The script's
    // PATH comes from the saved value, not the current one; otherwise a script that calls ffmpeg
    // would find itself again.
    const fs::path bin = work / "bin";
    fs::create_directories(bin);
    writeFile(bin / "ffmpeg", fmt::format("#!/bin/sh\nPATH='{}'\n{}\n",
                                          saved_path_.value_or("/usr/bin:/bin"), body));
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ::setenv("PATH", bin.c_str(), 1);
  }

  // Conversions work under tmp, fixtures live under work; a fixture put into tmp could be mistaken
  // for a leftover.
  fs::path tmp, work;

 private:
  fs::path root_;
  // Both values are captured while the fixture is constructed, which is before SetUp changes
  // anything.
  std::optional<std::string> saved_tmpdir_ = getEnv("TMPDIR");
  std::optional<std::string> saved_path_ = getEnv("PATH");
};

// Bytes 0 to 3 and 8 to 11 carry the two tags, with the chunk size in between. More than 12 bytes
// are required, so a bare header does not match.
MATCHER(IsWebp, "a RIFF container holding WEBP") {
  return arg.size() > 12 && arg.compare(0, 4, "RIFF") == 0 && arg.compare(8, 4, "WEBP") == 0;
}

TEST_F(ImageTest, ConvertsCommonRasterFormats) {
  struct Case {
    std::string_view file, source;
    int frames = 1;
  };
  // Red.JPG covers an upper-case extension, and the last entry has three frames where the others
  // take the default of one.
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
  EXPECT_THAT(msg, HasSubstr(tmp.string() + "/quillon-convert-"));
  // The cause carries the exit status alone: MatchesRegex has to match the whole text, so captured
  // output in it would fail here.
  ASSERT_TRUE(webp.error().Cause().has_value());
  EXPECT_THAT(webp.error().Cause()->Message(), MatchesRegex("exit status [0-9]+"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ImageTest, MissingFfmpegNamesTheLookupFailureWithNoOutput) {
  // PATH names a folder that exists but holds nothing, so the lookup itself fails. No child ran,
  // which is why the expected message ends right after its last colon and space.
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
  // The script writes its arguments one per line, drains stdin, writes x to argument 15, the
  // output path, and appends the mode of the folder holding argument 3, the input. The braces
  // matter, as $15 would mean $1 followed by a 5. Since cat comes before the output is written, a
  // child whose stdin never ended would never get to the x.
  fakeFfmpeg(R"sh(printf '%s\n' "$@" > "$IMAGE_TEST_ARGS"; cat > "$IMAGE_TEST_STDIN"
printf x > "${15}"; stat -c %a "$(dirname "$3")" >> "$IMAGE_TEST_ARGS")sh");
  auto webp = ConvertToWebp("pixels", "Holiday Photo.JPG");
  ::unsetenv("IMAGE_TEST_ARGS");
  ::unsetenv("IMAGE_TEST_STDIN");
  ASSERT_TRUE(webp.has_value()) << webp.error().Message();
  // The bytes come back as the child wrote them, with no check that they are WebP. The scripted
  // tests depend on this.
  EXPECT_EQ(*webp, "x");

  std::vector<std::string> got;
  std::ifstream in(args);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  // Fifteen arguments and the folder mode on the last line, which is taken off before the lists
  // are compared.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.back(), "700") << "the conversion's folder is open to others";
  got.pop_back();
  // Input and output sit in a folder of their own, never directly in the shared one.
  const fs::path own = fs::path(got[2]).parent_path();
  EXPECT_EQ(own.parent_path(), tmp);
  EXPECT_THAT(own.filename().string(), MatchesRegex("quillon-convert-......"));
  // The name keeps only the extension of the caller's file, in lower case; nothing of "Holiday
  // Photo" reaches the disk or the command line.
  EXPECT_THAT(fs::path(got[2]).filename().string(), MatchesRegex("quillon-media-[0-9]+\\.jpg"));
  // The input path holds random parts, so it is taken from what was seen; all the other arguments
  // are compared literally.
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
  // The first case only passes if stdout and stderr go to one place in the order written. In the
  // second the shell kills itself, so there is a signal to report in place of an exit status. The
  // third exits with 0, yet its zero-byte output is an error. In the last an output exists, but
  // the exit status decides, and the directory left behind means the cleanup has to be recursive.
  const Case cases[] = {
      {"OutputInterleavedInOrder", "echo one; echo two >&2; echo three; exit 3",
       "media: ffmpeg webp conversion failed: exit status 3: one\ntwo\nthree\n"},
      {"KilledBySignal", "echo dying; kill -9 $$",
       "media: ffmpeg webp conversion failed: signal: Killed: dying\n"},
      {"EmptyOutputFile", ": > \"${15}\"", "media: ffmpeg produced an empty webp file"},
      // Whatever it leaves in its folder goes with the folder.
      {"StrayFilesLeftBehind", "printf x > \"${15}\"; : > \"${15}.log\"; mkdir \"$3.d\"; exit 1",
       "media: ffmpeg webp conversion failed: exit status 1: "},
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
  // The child reports success but writes nothing, so the error comes from opening the output and
  // carries no "media:" prefix.
  fakeFfmpeg("exit 0");
  auto webp = ConvertToWebp("pixels", "a.gif");
  ASSERT_FALSE(webp.has_value());
  EXPECT_THAT(webp.error().Message(),
              MatchesRegex("open .*/quillon-media-[0-9]+\\.gif\\.webp: No such file or directory"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// Plays another local user who watches the shared temporary folder and, beside each new entry,
// plants a link named as the output beside that entry would be, pointing at a file of ours.
class LinkPlanter {
 public:
  LinkPlanter(const fs::path& watched, const fs::path& target)
      : watched_(watched), target_(target), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, watched.c_str(), IN_CREATE) < 0)
      throw std::runtime_error("inotify failed");
    // Started last, once the watch is in place: entries made from here on are queued by the kernel
    // even if the thread has not run yet.
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the flag ends the loop within one poll timeout, and the descriptor may be
  // closed only after the join, because the thread still uses it until then.
  ~LinkPlanter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Planted() const { return planted_; }

 private:
  void run() {
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_ when no events arrive.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // One read can return several events of different lengths. A failed read gives -1, and the
      // loop is then skipped.
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Moves on before the checks below, since a continue would otherwise look at the same
        // event forever.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0) continue;
        const std::string name = ev->name;
        // The planted links raise events as well. Without this check a link a.webp would lead to
        // a.webp.webp, and so on without end.
        if (name.ends_with(".webp")) continue;
        // symlink fails when the name is already taken, so only links really made are counted.
        if (::symlink(target_.c_str(), (watched_ / (name + ".webp")).c_str()) == 0) ++planted_;
      }
    }
  }

  fs::path watched_, target_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> planted_{0};
  std::thread thread_;
};

TEST_F(ImageTest, ALinkPlantedInTheSharedFolderIsNeverFollowed) {
  const std::string png = makeImage("color=red:s=16x16", 1, "red.png");
  const fs::path target = work / "target";
  writeFile(target, "keep");
  // The real ffmpeg, started a little late, as on a busy machine: the planter gets its chance.
  fakeFfmpeg(R"(sleep 0.3; exec ffmpeg "$@")");
  {
    // The inner block ends the planter, and so joins its thread, before the folder is listed
    // below; no link can appear during those checks.
    LinkPlanter planter(tmp, target);
    auto webp = ConvertToWebp(png, "red.png");
    ASSERT_TRUE(webp.has_value()) << webp.error().Message();
    EXPECT_THAT(*webp, IsWebp());
    // Without at least one planted link the test would pass without having tried anything.
    EXPECT_GT(planter.Planted(), 0);
  }
  EXPECT_EQ(readFile(target), "keep");
  // Only the planted links are left; the conversion's own folder is gone.
  for (const std::string& name : leftovers()) EXPECT_TRUE(fs::is_symlink(tmp / name)) << name;
}

TEST_F(ImageTest, NoMoreChildrenRunAtOnceThanThereAreCores) {
  const std::size_t cores = ConcurrentConversions();
  // hardware_concurrency may return 0 when the number is unknown, and then one conversion at a
  // time is expected.
  ASSERT_EQ(cores, std::max(1u, std::thread::hardware_concurrency()));
  // Each running child keeps a folder named by its process id in running and adds one line to
  // counts. It removes that folder before it writes its output and exits, so a child started in
  // its place does not count it. With 4 cores there are 7 callers, so 7 lines, none above 4.
  const fs::path running = work / "running", counts = work / "counts";
  fs::create_directories(running);
  ::setenv("IMAGE_TEST_RUNNING", running.c_str(), 1);
  ::setenv("IMAGE_TEST_COUNTS", counts.c_str(), 1);
  // Each child notes how many children are running with it, itself included.
  fakeFfmpeg(
      R"(mkdir "$IMAGE_TEST_RUNNING/$$"; ls "$IMAGE_TEST_RUNNING" | wc -l >> "$IMAGE_TEST_COUNTS"
sleep 0.3; rmdir "$IMAGE_TEST_RUNNING/$$"; printf x > "${15}")");
  std::vector<std::thread> callers;
  std::atomic<int> converted{0};
  // Three callers more than there are places, so some have to wait while the sleep keeps the
  // running children overlapping.
  for (std::size_t i = 0; i < cores + 3; ++i)
    callers.emplace_back([&] {
      if (auto webp = ConvertToWebp("pixels", "a.png"); webp && *webp == "x") ++converted;
    });
  // The variables may be unset only after this, because changing the environment while other
  // threads read it is a data race.
  for (auto& t : callers) t.join();
  ::unsetenv("IMAGE_TEST_RUNNING");
  ::unsetenv("IMAGE_TEST_COUNTS");
  EXPECT_EQ(converted, static_cast<int>(cores + 3)) << "every waiting caller gets its turn";
  std::size_t most = 0, seen = 0;
  std::ifstream in(counts);
  for (std::size_t n; in >> n; ++seen) most = std::max(most, n);
  EXPECT_EQ(seen, cores + 3);
  // Only the upper bound is checked; a slow machine may never have all places in use at once.
  EXPECT_LE(most, cores);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// 243 KiB of PNG that decodes to 16,000 x 16,000 pixels would make ffmpeg take 1.7 GiB; bounded,
// it fails early and its peak stays under the bound.
TEST_F(ImageTest, AChildPastItsMemoryBoundFailsTheConversion) {
  // The same making at a sane size converts, so the failure below is the bound's doing.
  auto small = ConvertToWebp(testing::MakeBlackPng(64, 48), "small.png");
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_THAT(*small, IsWebp());

  const std::string huge = testing::MakeBlackPng(16000, 16000);
  // The input stays under 2 MiB, so its size on disk is not what makes the conversion fail.
  ASSERT_LT(huge.size(), 2u << 20);
  auto webp = ConvertToWebp(huge, "huge.png", {.Memory = kDefaultConvertMemory});
  ASSERT_FALSE(webp.has_value());
  EXPECT_THAT(webp.error().Message(), StartsWith("media: ffmpeg webp conversion failed: "));
  struct rusage usage {};
  // Covers children already waited for, and ru_maxrss is that of the largest one, including
  // children of earlier tests in the same process.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  // Linux reports ru_maxrss in KiB, while the bound is in bytes.
  const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, kDefaultConvertMemory);
  std::printf("ffmpeg peak resident memory under the bound: %llu KiB\n",
              static_cast<unsigned long long>(usage.ru_maxrss));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ImageTest, WriteTempFileWritesAPrivateFileWhole) {
  const std::string body(3 << 20, 'q');
  auto first = writeTempFile(tmp, body, ".png");
  // An empty body still has to give a file, with its own name.
  auto second = writeTempFile(tmp, "", ".png");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), tmp);
  EXPECT_THAT(fs::path(*first).filename().string(), MatchesRegex("quillon-media-[0-9]+\\.png"));
  EXPECT_EQ(readFile(*first), body);
  EXPECT_EQ(readFile(*second), "");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ImageTest, WriteTempFileNeverOpensAnExistingNameAndRetries) {
  // A planted link under the first name must be neither followed nor replaced.
  const fs::path target = work / "target";
  writeFile(target, "keep");
  fs::create_symlink(target, tmp / "quillon-media-7.bmp");
  // Number 7 is taken by the link, so the second draw, 8, names the file. A third draw would make
  // at() throw and fail the test.
  std::vector<std::uint32_t> draws{7, 8};
  std::size_t i = 0;
  auto path = detail::writeTempFileFrom(tmp, "new", ".bmp", [&] { return draws.at(i++); });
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
  // Only the soft limit is lowered, because a process without privileges could not raise its hard
  // limit again.
  small.rlim_cur = 4096;
  // By default SIGXFSZ would kill the test process; ignored, it lets the write return an error
  // instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_big = writeTempFile(tmp, std::string(1 << 16, 'z'), ".jpg");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Limit and handler are back in place before the first assertion that could return early, so
  // later tests never run under the small limit.
  ASSERT_FALSE(too_big.has_value());
  EXPECT_THAT(too_big.error().Message(),
              MatchesRegex("write .*/quillon-media-[0-9]+\\.jpg: File too large"));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  // The conversion passes a failed write on unchanged and runs nothing.
  ::setenv("TMPDIR", (work / "missing").c_str(), 1);
  auto webp = ConvertToWebp("pixels", "a.png");
  ASSERT_FALSE(webp.has_value());
  EXPECT_THAT(webp.error().Message(), StartsWith("mkdtemp " + (work / "missing").string()));
  EXPECT_THAT(webp.error().Message(), EndsWith(": No such file or directory"));

  // A suffix with slashes would turn the file name into a path leading out of the folder, so the
  // call has to fail.
  auto sneaky = writeTempFile(tmp, "x", "./../../etc/x");
  ASSERT_FALSE(sneaky.has_value());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quillon::media

namespace quillon::media {
namespace {

// What a killed process leaves: folders nobody holds locked. What a live one holds, what is
// being made right now, links and other names stay.
TEST_F(ImageTest, RemoveStaleConversionsTakesOnlyFoldersNoLiveProcessHolds) {
  // Each folder gets a file inside, so removing it takes a recursive delete.
  auto folder = [&](const std::string& name) {
    fs::create_directory(tmp / name);
    writeFile(tmp / name / "quillon-media-1.png", "x");
    return tmp / name;
  };
  folder("quillon-convert-dead01");
  const fs::path held = folder("quillon-convert-live01");
  // An flock lock belongs to the open file description, not to the process. A second open of the
  // folder by the sweep therefore meets this lock, and the test can play the live process itself.
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  folder("quillon-new-fresh1");
  const fs::path old = folder("quillon-new-old001");
  // Has to come after the folder is filled, since creating a file inside updates the folder's
  // time. Five minutes back makes it stale, while the equally unlocked fresh1 is too new to take.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  folder("someone-else-0001");
  const fs::path target = folder("linked-target");
  fs::create_directory_symlink(target, tmp / "quillon-convert-link01");
  folder("quillon-media-earlier");  // an earlier build's, which held no lock
  writeFile(tmp / "quillon-media-7.png", "a file, not a folder");

  // The two are dead01, which is unlocked, and old001, which is old enough.
  EXPECT_EQ(RemoveStaleConversions(), 2u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(
                        "quillon-convert-live01", "quillon-new-fresh1", "someone-else-0001",
                        "linked-target", "quillon-convert-link01", "quillon-media-earlier",
                        "quillon-media-7.png"));
  EXPECT_TRUE(fs::exists(target / "quillon-media-1.png"));
  ::close(lock);
  // Closing the only descriptor released the lock, so live01 goes now and fresh1 still stays.
  EXPECT_EQ(RemoveStaleConversions(), 1u) << "a folder whose process let go";
}

}  // namespace
}  // namespace quillon::media
