// multipart/form-data forms under a small memory budget, so that files are spooled to disk.
// Mode by the first byte: even, the rest is a raw body; odd, the rest describes the parts of a
// form that is written here and must be read back exactly. Checked: the split of the body into
// reads changes nothing; a larger budget only removes "too large" failures and never changes
// what is read; spooled and in-memory files read alike; spool files never show in the folder and
// close with their form, and with a form that failed half-way.
#include "platform/http/multipart.hpp"

#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace {

namespace http = quillon::http;
using quillon::Result;

constexpr std::int64_t kSmallBudget = 64;
constexpr std::int64_t kLargeBudget = 1 << 20;
constexpr http::MultipartLimits kLimits{.MaxHeaderBytes = 256, .MaxHeaders = 8, .MaxParts = 16};
// Parts of a written form, up to twice the part reader's buffer, so that a delimiter falls
// across a refill; six of them stay within the large budget.
constexpr std::size_t kMaxContent = 2 * http::MultipartReader::kBufferSize;
static_assert(6 * kMaxContent < kLargeBudget);

struct FileSummary {
  std::string name, file_name, content_type, content;
  bool operator==(const FileSummary&) const = default;
};

struct FormSummary {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<FileSummary> files;
  bool operator==(const FormSummary&) const = default;
};

// The private temp folder that spool files go to, so that leftovers can be counted.
std::string& spoolDir() {
  static std::string dir;
  return dir;
}

int spoolFiles() {
  int n = 0;
  DIR* d = opendir(spoolDir().c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent* e = readdir(d))
    if (std::string_view(e->d_name).starts_with("multipart-")) ++n;
  closedir(d);
  return n;
}

std::string readAll(const http::FormFile& f) {
  auto reader = f.Open();
  FUZZ_CHECK(reader.has_value());
  auto all = http::ReadAll(**reader);
  FUZZ_CHECK(all.has_value());
  return *all;
}

FormSummary summarize(const http::Form& form) {
  FormSummary s;
  s.values = form.AllValues;
  for (const auto& [name, file] : form.AllFiles) {
    FUZZ_CHECK(!name.empty());
    const std::string content = readAll(*file);
    FUZZ_CHECK(file->Size() == static_cast<std::int64_t>(content.size()));
    if (file->Spooled()) FUZZ_CHECK(spoolFiles() == 0);  // spool files have no name
    s.files.push_back({name, file->FileName(), file->Header().Get("Content-Type"), content});
  }
  for (const auto& [name, value] : s.values) FUZZ_CHECK(!name.empty());
  return s;
}

// A parse reduced to what can be compared: the form, or the error's text.
struct Outcome {
  std::optional<FormSummary> form;
  std::string error;
  bool too_large = false;
};

// Open descriptors of this process: a spool file lives exactly as long as its descriptors.
int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr);
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

Outcome parse(http::BodyReader& body, std::string_view content_type, std::int64_t budget) {
  Outcome o;
  const int fds = openFds();
  {
    auto form = http::ParseMultipartForm(body, content_type, budget, kLimits);
    if (form) {
      o.form = summarize(*form);
    } else {
      o.error = form.error().Message();
      o.too_large = Is(form.error(), http::ErrFormTooLarge);
    }
  }
  FUZZ_CHECK(spoolFiles() == 0);
  FUZZ_CHECK(openFds() == fds);
  return o;
}

// The three parses of one body, and how they must relate.
Outcome parseAll(const std::string& body, std::string_view content_type, std::uint32_t seed) {
  quillon::fuzz::ChunkedBody chunked(body, seed);
  const Outcome small_split = parse(chunked, content_type, kSmallBudget);
  const Outcome small_whole = parse(*http::StringBody(body), content_type, kSmallBudget);
  FUZZ_CHECK(small_split.form == small_whole.form);
  FUZZ_CHECK(small_split.error == small_whole.error);

  const Outcome large = parse(*http::StringBody(body), content_type, kLargeBudget);
  // Values and in-memory files never outgrow the body that holds them.
  if (body.size() <= static_cast<std::size_t>(kLargeBudget)) FUZZ_CHECK(!large.too_large);
  if (large.too_large) FUZZ_CHECK(small_whole.too_large);
  if (small_whole.form) FUZZ_CHECK(large.form == small_whole.form);
  if (!small_whole.form && !small_whole.too_large) FUZZ_CHECK(large.error == small_whole.error);
  return large;
}

constexpr std::string_view kBoundaryChars =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0_-.";

std::string pick(FuzzedDataProvider& in, std::string_view alphabet, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return s;
}

void roundTrip(FuzzedDataProvider& in, std::uint32_t seed) {
  std::string boundary = pick(in, kBoundaryChars, 70);
  if (boundary.empty() || boundary.back() == ' ') return;
  const std::string delimiter = "\r\n--" + boundary;

  FormSummary want;
  std::string body;
  const int parts = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < parts; ++i) {
    const std::string name = pick(in, kNameChars, 8);
    const bool is_file = in.ConsumeBool();
    const std::string file_name = is_file ? pick(in, kNameChars, 8) : "";
    const std::string type = in.ConsumeBool() ? "image/png" : "";
    const std::string content = in.ConsumeRandomLengthString(kMaxContent);
    if ((content + delimiter).find(delimiter) != content.size()) return;

    body += "--" + boundary + "\r\nContent-Disposition: form-data";
    if (!name.empty()) body += "; name=\"" + name + "\"";
    if (is_file) body += "; filename=\"" + file_name + "\"";
    body += "\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n" + content + "\r\n";
    if (name.empty()) continue;
    if (file_name.empty()) {
      want.values.emplace_back(name, content);
    } else {
      want.files.push_back({name, file_name, type, content});
    }
  }
  body += "--" + boundary + "--\r\n";

  const Outcome got = parseAll(body, "multipart/form-data; boundary=\"" + boundary + "\"", seed);
  FUZZ_CHECK(got.form.has_value());
  FUZZ_CHECK(*got.form == want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "spool-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr);
  spoolDir() = tmpl;
  setenv("TMPDIR", tmpl.c_str(), 1);
  std::atexit([] { rmdir(spoolDir().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t seed = data[0] >> 1;
  if (data[0] % 2 == 0) {
    const std::string body(quillon::fuzz::AsText(data + 1, size - 1));
    parseAll(body, "multipart/form-data; boundary=XyZ", seed);
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    roundTrip(in, seed);
  }
  return 0;
}
