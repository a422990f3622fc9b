#include "internal/media/image.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "internal/media/filename.hpp"

extern char** environ;

namespace quillon::media {
namespace {

constexpr std::string_view kTempPrefix = "quillon-media-";
// A conversion's folder. Its own prefix: folders of earlier builds, which held no lock, are
// never taken for stale ones while such a build still runs beside this one.
constexpr std::string_view kDirPrefix = "quillon-convert-";
// A conversion's folder is made under this name and renamed to kDirPrefix once locked, so a
// folder with the final name is always locked while its conversion lives.
constexpr std::string_view kNewPrefix = "quillon-new-";
// A folder still under its first name this old lost its maker between two system calls.
constexpr auto kNewFolderAge = std::chrono::minutes(1);
// Beyond this many clashes in a row something else is wrong with the directory.
constexpr int kMaxNameTries = 10000;

std::string errnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
}

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  std::string out = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::uint32_t randomNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen());
}

// Owns a descriptor; closing errors are of no interest where this is used.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A conversion's folder, locked (flock) for as long as the conversion runs: the lock goes with
// the process however it ends, which tells a later start which folders are stale.
struct PrivateDir {
  std::string path;
  Fd lock;
};

// Makes a folder that only this user can enter (mkdtemp gives mode 0700), for one conversion's
// input and output. Inside it no other local user can plant a name, so ffmpeg, which opens its
// output by name and follows links, only ever writes where it was meant to.
Result<PrivateDir> makePrivateDir() {
  std::string dir = tempDir();
  if (dir == "/") dir.clear();
  std::string made = fmt::format("{}/{}XXXXXX", dir, kNewPrefix);
  if (::mkdtemp(made.data()) == nullptr) return std::unexpected(sysError("mkdtemp", made, errno));
  PrivateDir out{fmt::format("{}/{}{}", dir, kDirPrefix, made.substr(made.size() - 6)),
                 Fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (out.lock.Get() < 0 || ::flock(out.lock.Get(), LOCK_EX) != 0 ||
      ::rename(made.c_str(), out.path.c_str()) != 0) {
    const int err = errno;
    ::rmdir(made.c_str());
    return std::unexpected(sysError("lock", made, err));
  }
  return out;
}

// Removes a conversion's folder and whatever ffmpeg left in it, on every way out. Links inside
// are removed, never followed.
class RemoveTree {
 public:
  explicit RemoveTree(std::string dir) : dir_(std::move(dir)) {}
  ~RemoveTree() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  RemoveTree(const RemoveTree&) = delete;
  RemoveTree& operator=(const RemoveTree&) = delete;

 private:
  std::string dir_;
};

// Lets a fixed number of holders in at once; the others wait, served in the order they came.
class Gate {
 public:
  explicit Gate(std::size_t slots) : free_(slots) {}
  void Enter() {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
    ++serving_;
    --free_;
    turn_.notify_all();  // the next in line may find a slot too
  }
  void Leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::size_t free_;
  std::uint64_t next_ = 0, serving_ = 0;
};

Gate& conversionGate() {
  static Gate gate(ConcurrentConversions());
  return gate;
}

class GateTurn {
 public:
  explicit GateTurn(Gate& gate) : gate_(gate) { gate_.Enter(); }
  ~GateTurn() { gate_.Leave(); }
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;

 private:
  Gate& gate_;
};

// A started child; one that was never waited for (an exception on the way) is killed and reaped
// so it leaves no zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // None for a zero exit status, else the failure's text as a process error.
  std::optional<Error> Wait() {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return sysError("wait", std::to_string(pid_), errno);
    reaped_ = true;
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return std::nullopt;
      return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
      const char* name = sigdescr_np(WTERMSIG(status));
      return Error(name != nullptr ? fmt::format("signal: {}", name)
                                   : fmt::format("signal: {}", WTERMSIG(status)));
    }
    return Error(fmt::format("wait status {}", status));
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Resolves `file` the way a shell does: a name with a "/" is taken as it is, any other is searched
// for in each $PATH entry in turn, an empty entry meaning the working directory.
Result<std::string> lookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) {
    std::string path(file);
    if (isExecutable(path)) return path;
    return Fail(fmt::format("exec: {:?}: not an executable file", file));
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, file);
    if (isExecutable(candidate)) return candidate;
  }
  return Fail(fmt::format("exec: {:?}: executable file not found in $PATH", file));
}

struct RunResult {
  std::string output;  // standard output and error together, in the order written
  std::optional<Error> failure;
};

// The child's side of runCombined, between fork and exec: only async-signal-safe calls, on
// memory prepared before the fork. A failure goes to `report` as the errno value.
[[noreturn]] void execChild(const char* path, char* const* argv, int out, int report,
                            std::uint64_t memory, pid_t parent) {
  // A service killed outright takes its conversions with it. The signal follows the forking
  // thread, which waits for the child, so it comes only when the whole process is gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // Signals the service ignores or handles (SIGPIPE, say) must not carry over into the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(out, STDERR_FILENO) < 0)
    err = errno;
  if (null_in > STDIN_FILENO) ::close(null_in);
  // The hard limit too, so the child cannot raise it again.
  const struct rlimit bound { memory, memory };
  if (err == 0 && memory > 0 && ::setrlimit(RLIMIT_AS, &bound) != 0) err = errno;
  if (err == 0) {
    ::execve(path, argv, environ);
    err = errno;
  }
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs `path` with `args` (no shell), stdin on /dev/null, stdout and stderr on one pipe, its
// address space bounded to `memory` bytes when that is not 0.
RunResult runCombined(const std::string& path, std::string_view argv0,
                      const std::vector<std::string>& args, std::uint64_t memory) {
  RunResult result;
  int fds[2], report_fds[2];
  // Close-on-exec keeps the pipes out of children that other threads start meanwhile; the report
  // pipe's closing on exec is also what tells the parent the program started.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.failure = sysError("pipe", path, errno);
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    result.failure = sysError("pipe", path, errno);
    return result;
  }
  Fd report_read(report_fds[0]);
  Fd report_write(report_fds[1]);

  std::string name(argv0);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(name.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Raising a limit past the hard one is not ours to do; the lower of the two binds.
  if (struct rlimit current{}; memory > 0 && ::getrlimit(RLIMIT_AS, &current) == 0 &&
                               current.rlim_max != RLIM_INFINITY && current.rlim_max < memory)
    memory = current.rlim_max;

  // posix_spawn cannot set a resource limit, hence fork. All signals stay blocked across it, so no
  // handler of the service runs in the child before the child has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    execChild(path.c_str(), argv.data(), write_end.Get(), report_write.Get(), memory, parent);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    result.failure = sysError("start", path, fork_err);
    return result;
  }
  Child child(pid);
  write_end.Reset();  // so the reads below end when the child's copies close
  report_write.Reset();

  int start_err = 0;
  ssize_t got;
  while ((got = ::read(report_read.Get(), &start_err, sizeof start_err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof start_err)) {
    child.Wait();
    result.failure = sysError("start", path, start_err);
    return result;
  }

  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(read_end.Get(), chunk, sizeof chunk);
    if (n > 0) {
      result.output.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of output, or a broken pipe: either way the exit status decides
    }
  }
  read_end.Reset();
  result.failure = child.Wait();
  return result;
}

Result<std::string> readWhole(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return std::unexpected(sysError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(sysError("read", path, errno));
    }
  }
}

Error conversionFailed(const Error& cause, std::string_view output) {
  return WrapAs(
      cause, fmt::format("media: ffmpeg webp conversion failed: {}: {}", cause.Message(), output));
}

}  // namespace

namespace detail {

Result<std::string> writeTempFileFrom(const std::string& dir, std::string_view buf,
                                      std::string_view ext,
                                      const std::function<std::uint32_t()>& next) {
  // The extension comes from a client's file name: it must not steer the file elsewhere.
  if (ext.find('/') != std::string_view::npos || ext.find('\0') != std::string_view::npos)
    return Fail(fmt::format("create temp file: extension {:?} contains a path separator", ext));
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    std::string path = fmt::format("{}/{}{}{}", dir == "/" ? "" : dir, kTempPrefix, next(), ext);
    // O_EXCL never opens an existing name, a symbolic link included.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(sysError("open", path, errno));
    }
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(sysError("write", path, err));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(sysError("close", path, err));
    }
    return path;
  }
  return Fail(fmt::format("open {}/{}*{}: too many name clashes", dir, kTempPrefix, ext));
}

}  // namespace detail

std::size_t ConcurrentConversions() {
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

Result<std::string> writeTempFile(const std::string& dir, std::string_view buf,
                                  std::string_view ext) {
  return detail::writeTempFileFrom(dir, buf, ext, randomNumber);
}

std::size_t RemoveStaleConversions() {
  const std::string dir = tempDir();
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const bool made = name.starts_with(kDirPrefix);
    if (!made && !name.starts_with(kNewPrefix)) continue;
    const std::string path = entry.path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    const Fd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Held: a conversion of a live process, here or in another instance sharing the folder.
    if (lock.Get() < 0 || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!made &&
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) <
            kNewFolderAge)
      continue;  // may be a maker that has not locked it yet
    std::error_code ignored;
    if (std::filesystem::remove_all(path, ignored) > 0) ++removed;
  }
  return removed;
}

Result<std::string> ConvertToWebp(std::string_view buf, std::string_view original_name,
                                  const ConvertLimits& limits) {
  auto dir = makePrivateDir();
  if (!dir) return std::unexpected(dir.error());
  const RemoveTree cleanup(dir->path);  // before the lock is let go
  auto src = writeTempFile(dir->path, buf, Extension(original_name));
  if (!src) return std::unexpected(src.error());
  const std::string out = *src + ".webp";

  auto ffmpeg = lookPath("ffmpeg");
  if (!ffmpeg) return std::unexpected(conversionFailed(ffmpeg.error(), ""));
  const std::vector<std::string> args{"-y",   "-i",  *src,        "-c:v",        "libwebp",
                                      "-q:v", "80",  "-preset",   "picture",     "-loop",
                                      "0",    "-an", "-fps_mode", "passthrough", out};
  RunResult run;
  {
    const GateTurn turn(conversionGate());
    run = runCombined(*ffmpeg, "ffmpeg", args, limits.Memory);
  }
  if (run.failure) return std::unexpected(conversionFailed(*run.failure, run.output));

  auto bytes = readWhole(out);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return Fail("media: ffmpeg produced an empty webp file");
  return bytes;
}

}  // namespace quillon::media
