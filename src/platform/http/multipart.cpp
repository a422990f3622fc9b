#include "platform/http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace quillon::http {
namespace {

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && ascii::IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted-string after its opening quote. A backslash escapes only a quote or a backslash and
// stays literal otherwise, so Windows paths sent unescaped keep their separators.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) c = s[++i];
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

// An ext-value: charset'language'percent-encoded. None for unknown charsets or bad escapes.
std::optional<std::string> decodeExtValue(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = ascii::Lower(v.substr(0, q1));
  std::string_view enc = v.substr(q2 + 1);
  std::string bytes;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] != '%') {
      bytes.push_back(enc[i]);
      continue;
    }
    if (i + 2 >= enc.size() || ascii::HexValue(enc[i + 1]) < 0 || ascii::HexValue(enc[i + 2]) < 0)
      return std::nullopt;
    bytes.push_back(
        static_cast<char>(ascii::HexValue(enc[i + 1]) * 16 + ascii::HexValue(enc[i + 2])));
    i += 2;
  }
  if (charset == "utf-8" || charset == "us-ascii") return bytes;
  if (charset != "iso-8859-1") return std::nullopt;
  std::string utf8;
  for (unsigned char c : bytes) utf8::Append(utf8, c);  // Latin-1 bytes are their code points
  return utf8;
}

struct typeAndParams {
  std::string type;
  std::map<std::string, std::string> params;
};

// `type *( ";" name "=" ( token / quoted-string ) )`, shared by Content-Type and
// Content-Disposition. Repeated parameters are refused: which one counts would be a guess.
std::optional<typeAndParams> parseTypeAndParams(std::string_view s, bool media_type) {
  typeAndParams out;
  s = ascii::TrimOws(s);
  std::string_view type = takeToken(s);
  if (media_type) {
    if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
    s.remove_prefix(1);
    std::string_view sub = takeToken(s);
    if (sub.empty()) return std::nullopt;
    out.type = ascii::Lower(type) + "/" + ascii::Lower(sub);
  } else {
    if (type.empty()) return std::nullopt;
    out.type = ascii::Lower(type);
  }
  std::map<std::string, std::string> extended;
  for (;;) {
    s = ascii::TrimOws(s);
    if (s.empty()) break;
    if (s.front() != ';') return std::nullopt;
    s = ascii::TrimOws(s.substr(1));
    if (s.empty()) break;  // a trailing ";" is common and harmless
    std::string key = ascii::Lower(takeToken(s));
    s = ascii::TrimOws(s);
    if (key.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s = ascii::TrimOws(s.substr(1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      auto quoted = takeQuoted(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = std::string(takeToken(s));
      if (value.empty()) return std::nullopt;
    }
    if (key.size() > 1 && key.back() == '*') {
      key.pop_back();
      if (extended.contains(key)) return std::nullopt;
      if (auto decoded = decodeExtValue(value)) extended.emplace(key, std::move(*decoded));
      continue;
    }
    if (!out.params.emplace(std::move(key), std::move(value)).second) return std::nullopt;
  }
  for (auto& [key, value] : extended) out.params[key] = std::move(value);
  return out;
}

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  for (unsigned char c : b) {
    if (!ascii::IsAlnum(c) && (c == 0 || std::strchr("'()+_,-./:=? ", c) == nullptr)) return false;
  }
  return true;
}

Error systemError(std::string_view what) {
  return Error("multipart: " + std::string(what) + ": " + std::generic_category().message(errno));
}

class memoryReader final : public BodyReader {
 public:
  explicit memoryReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_->size() - pos_);
    std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::shared_ptr<const std::string> data_;
  std::size_t pos_ = 0;
};

// Reads through its own descriptor, so it outlives the removal of the spool file.
class fileReader final : public BodyReader {
 public:
  explicit fileReader(int fd) : fd_(fd) {}
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;
  ~fileReader() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset_);
      if (n >= 0) {
        offset_ += n;
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return std::unexpected(systemError("read spool file"));
    }
  }
  bool Rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  int fd_;
  off_t offset_ = 0;
};

}  // namespace

Result<std::string> ParseBoundary(std::string_view content_type) {
  if (ascii::TrimOws(content_type).empty()) return std::unexpected(ErrNotMultipart);
  auto parsed = parseTypeAndParams(content_type, true);
  if (!parsed) return std::unexpected(ErrMalformedContentType);
  if (parsed->type != "multipart/form-data") return std::unexpected(ErrNotMultipart);
  auto it = parsed->params.find("boundary");
  if (it == parsed->params.end()) return std::unexpected(ErrMissingBoundary);
  if (!validBoundary(it->second)) return std::unexpected(ErrBadBoundary);
  return it->second;
}

std::string ContentDisposition::Param(std::string_view name) const {
  auto it = Params.find(std::string(name));
  return it == Params.end() ? std::string() : it->second;
}

Result<ContentDisposition> ParseContentDisposition(std::string_view value) {
  auto parsed = parseTypeAndParams(value, false);
  if (!parsed) return Fail("multipart: malformed Content-Disposition");
  return ContentDisposition{std::move(parsed->type), std::move(parsed->params)};
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits)
    : body_(body), delimiter_("\r\n--" + boundary), limits_(limits), buf_(kBufferSize) {
  // A line break in front of the body lets a boundary on the first line match the same
  // delimiter as every later one.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
  // The header section must fit in the buffer beside a pending delimiter.
  limits_.MaxHeaderBytes = std::min(limits_.MaxHeaderBytes, kBufferSize / 2);
}

Result<std::size_t> MultipartReader::fail(Error err) {
  err_ = err;
  return std::unexpected(std::move(err));
}

Result<void> MultipartReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return std::unexpected(*(err_ = ErrMalformedHeader));
  auto n = body_.Read(std::span<char>(buf_).subspan(end_));
  if (!n) {
    err_ = n.error();
    return std::unexpected(n.error());
  }
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

Result<std::size_t> MultipartReader::take(std::span<char> buf, std::size_t n) {
  n = std::min(n, buf.size());
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

// Serves content up to the next delimiter. Bytes that might begin a delimiter stay in the
// buffer until enough follows to decide.
Result<std::size_t> MultipartReader::readContent(std::span<char> buf) {
  const std::size_t dlen = delimiter_.size();
  for (;;) {
    std::string_view data(buf_.data() + start_, end_ - start_);
    std::size_t at = data.find(delimiter_);
    if (at == std::string_view::npos) {
      // Only a tail starting with CR can be the front of a delimiter.
      std::size_t safe = data.size();
      std::size_t tail_from = data.size() > dlen - 1 ? data.size() - (dlen - 1) : 0;
      std::size_t cr = data.find('\r', tail_from);
      if (cr != std::string_view::npos) safe = cr;
      if (safe > 0) return take(buf, safe);
      if (eof_) return fail(ErrUnexpectedEnd);
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      continue;
    }
    if (at > 0) return take(buf, at);
    std::size_t i = dlen;
    while (i < data.size() && ascii::IsOws(data[i])) ++i;
    if (i + 2 > data.size()) {
      if (eof_) return fail(ErrUnexpectedEnd);
      if (auto filled = fill(); !filled) return std::unexpected(filled.error());
      continue;
    }
    if (i == dlen && data.substr(i, 2) == "--") {
      start_ += dlen + 2;
      closed_ = true;
      in_content_ = false;
      return 0;
    }
    if (data.substr(i, 2) == "\r\n") {
      start_ += i + 2;
      in_content_ = false;
      return 0;
    }
    // The boundary runs on ("--bXYZ"): content. A boundary holds no CR, so no delimiter starts
    // inside these bytes.
    return take(buf, dlen);
  }
}

Result<std::size_t> MultipartReader::Read(std::span<char> buf) {
  if (err_) return std::unexpected(*err_);
  if (!in_part_ || !in_content_ || buf.empty()) return 0;
  return readContent(buf);
}

Result<std::int64_t> MultipartReader::Copy(
    const std::function<Result<void>(std::string_view)>& sink) {
  std::array<char, 16 * 1024> chunk;
  std::int64_t total = 0;
  for (;;) {
    auto n = Read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return total;
    if (auto sent = sink(std::string_view(chunk.data(), *n)); !sent)
      return std::unexpected(sent.error());
    total += static_cast<std::int64_t>(*n);
  }
}

Result<std::optional<Part>> MultipartReader::NextPart() {
  if (err_) return std::unexpected(*err_);
  std::array<char, 4096> scratch;
  while (in_content_) {
    auto n = readContent(scratch);
    if (!n) return std::unexpected(n.error());
  }
  in_part_ = false;
  if (closed_) return std::nullopt;
  if (parts_ == limits_.MaxParts) return std::unexpected(*(err_ = ErrTooManyParts));
  ++parts_;
  return readHeaders();
}

Result<std::optional<Part>> MultipartReader::readHeaders() {
  auto failWith = [this](const Error& e) -> Result<std::optional<Part>> {
    err_ = e;
    return std::unexpected(e);
  };
  std::size_t section = 0;  // header bytes including the empty line that ends them
  for (;;) {
    std::string_view data(buf_.data() + start_, end_ - start_);
    if (data.starts_with("\r\n")) {
      section = 2;
    } else if (std::size_t at = data.find("\r\n\r\n"); at != std::string_view::npos) {
      section = at + 4;
    }
    if (section > limits_.MaxHeaderBytes || (section == 0 && data.size() >= limits_.MaxHeaderBytes))
      return failWith(ErrHeaderTooLarge);
    if (section > 0) break;
    if (eof_) return failWith(ErrTruncatedHeader);
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }

  Part part;
  std::string_view lines(buf_.data() + start_, section - 2);
  std::string name, value;
  std::size_t fields = 0;
  auto flush = [&] {
    if (!name.empty())
      part.Header.Add(CanonicalHeaderKey(name), std::string(ascii::TrimOws(value)));
  };
  while (!lines.empty()) {
    std::size_t eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return failWith(ErrMalformedHeader);
    if (ascii::IsOws(line.front())) {  // an obsolete folded continuation
      if (name.empty()) return failWith(ErrMalformedHeader);
      value += ' ';
      value += ascii::TrimOws(line);
      continue;
    }
    flush();
    std::string_view rest = line;
    std::string_view key = takeToken(rest);
    if (key.empty() || rest.empty() || rest.front() != ':') return failWith(ErrMalformedHeader);
    if (++fields > limits_.MaxHeaders) return failWith(ErrTooManyHeaders);
    name = std::string(key);
    value = std::string(rest.substr(1));
  }
  flush();
  start_ += section;
  in_content_ = true;
  in_part_ = true;

  if (auto cd = ParseContentDisposition(part.Header.Get("Content-Disposition"))) {
    if (cd->Type == "form-data") part.FormName = cd->Param("name");
    part.FileName = cd->Param("filename");
  }
  return std::optional<Part>(std::move(part));
}

struct FormFile::spool {
  int fd = -1;
  spool() = default;
  spool(const spool&) = delete;
  spool& operator=(const spool&) = delete;
  ~spool() {
    if (fd >= 0) ::close(fd);
  }
};

FormFile::FormFile() = default;
FormFile::~FormFile() = default;

Result<std::unique_ptr<BodyReader>> FormFile::Open() const {
  if (!spool_) {
    auto empty = std::make_shared<const std::string>();
    return std::make_unique<memoryReader>(memory_ ? memory_ : empty);
  }
  int fd = ::fcntl(spool_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(systemError("open spool file"));
  return std::make_unique<fileReader>(fd);
}

std::string Form::Value(std::string_view name) const {
  for (const auto& [key, value] : AllValues)
    if (key == name) return value;
  return {};
}

std::vector<std::string> Form::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : AllValues)
    if (key == name) out.push_back(value);
  return out;
}

std::vector<const FormFile*> Form::Files(std::string_view name) const {
  std::vector<const FormFile*> out;
  for (const auto& [key, file] : AllFiles)
    if (key == name) out.push_back(file.get());
  return out;
}

// Fills FormFile's private state while the form is read.
class FormBuilder {
 public:
  static Result<void> Spool(FormFile& file) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);  // honours TMPDIR
    if (ec) return Fail("multipart: no temp folder: " + ec.message());
    // An unnamed file (O_TMPFILE) is never seen in the folder and vanishes with the process,
    // however it ends. Where the file system has none, a named one is removed at once instead;
    // mkostemp opens it with O_EXCL and mode 0600, so no other user can read or swap it.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string path = (dir / "multipart-XXXXXX").string();
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd >= 0) ::unlink(path.c_str());
    }
    if (fd < 0) return std::unexpected(systemError("create spool file"));
    file.spool_ = std::make_unique<FormFile::spool>();
    file.spool_->fd = fd;
    return {};
  }

  static Result<void> Write(FormFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(file.spool_->fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(systemError("write spool file"));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Reads the current part into `file`, in memory while `remaining` allows, else on disk.
  static Result<void> ReadFile(MultipartReader& reader, Part& part, FormFile& file,
                               std::int64_t& remaining) {
    file.file_name_ = std::move(part.FileName);
    file.header_ = std::move(part.Header);
    std::string memory;
    std::vector<char> chunk(32 * 1024);
    for (;;) {
      auto n = reader.Read(chunk);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      std::string_view bytes(chunk.data(), *n);
      file.size_ += static_cast<std::int64_t>(*n);
      if (!file.spool_ && file.size_ > remaining) {
        if (auto made = Spool(file); !made) return made;
        if (auto moved = Write(file, memory); !moved) return moved;
        std::string().swap(memory);
      }
      if (file.spool_) {
        if (auto wrote = Write(file, bytes); !wrote) return wrote;
      } else {
        memory.append(bytes);
      }
    }
    if (!file.spool_) {
      remaining -= file.size_;
      file.memory_ = std::make_shared<const std::string>(std::move(memory));
    }
    return {};
  }
};

Result<Form> ParseMultipartForm(BodyReader& body, std::string_view content_type,
                                std::int64_t max_memory, MultipartLimits limits) {
  auto boundary = ParseBoundary(content_type);
  if (!boundary) return std::unexpected(boundary.error());
  MultipartReader reader(body, std::move(*boundary), limits);
  // Spool files of a form that fails part-way close with it.
  Form form;
  std::int64_t remaining = std::max<std::int64_t>(max_memory, 0);
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto next = reader.NextPart();
    if (!next) return std::unexpected(next.error());
    if (!*next) return form;
    Part& part = **next;
    if (part.FormName.empty()) continue;
    if (part.FileName.empty()) {
      std::string value;
      for (;;) {
        auto n = reader.Read(chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (static_cast<std::int64_t>(value.size() + *n) > remaining)
          return std::unexpected(ErrFormTooLarge);
        value.append(chunk.data(), *n);
      }
      remaining -= static_cast<std::int64_t>(value.size());
      form.AllValues.emplace_back(std::move(part.FormName), std::move(value));
      continue;
    }
    auto file = std::make_unique<FormFile>();
    if (auto read = FormBuilder::ReadFile(reader, part, *file, remaining); !read)
      return std::unexpected(read.error());
    form.AllFiles.emplace_back(std::move(part.FormName), std::move(file));
  }
}

}  // namespace quillon::http
