// Streaming multipart/form-data: a part reader fed from the request body in small steps, and a
// form reader that keeps small content in memory and spools the rest to temporary files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"

namespace quillon::http {

inline const Error ErrNotMultipart{"multipart: content type is not multipart/form-data"};
inline const Error ErrMalformedContentType{"multipart: malformed content type"};
inline const Error ErrMissingBoundary{"multipart: content type has no boundary"};
inline const Error ErrBadBoundary{"multipart: invalid boundary"};
inline const Error ErrUnexpectedEnd{"multipart: body ended before the closing boundary"};
inline const Error ErrTruncatedHeader{"multipart: body ended inside a part header"};
inline const Error ErrHeaderTooLarge{"multipart: part header section too large"};
inline const Error ErrMalformedHeader{"multipart: malformed part header"};
inline const Error ErrTooManyHeaders{"multipart: too many header fields in a part"};
inline const Error ErrTooManyParts{"multipart: too many parts"};
inline const Error ErrFormTooLarge{"multipart: form values exceed the memory limit"};

struct MultipartLimits {
  std::size_t MaxHeaderBytes = 16 * 1024;  // one part's header section
  std::size_t MaxHeaders = 64;             // header fields in one part
  std::size_t MaxParts = 1000;
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> ParseBoundary(std::string_view content_type);

// A Content-Disposition value: its type lower-cased, parameter names lower-cased. "filename*"
// (charset'language'percent-encoded, UTF-8 or ISO-8859-1) is decoded and replaces "filename".
struct ContentDisposition {
  std::string Type;
  std::map<std::string, std::string> Params;
  std::string Param(std::string_view name) const;
};
Result<ContentDisposition> ParseContentDisposition(std::string_view value);

struct Part {
  Headers Header;
  std::string FormName;  // "name" of the form-data disposition, "" when absent or unparsable
  std::string FileName;  // "filename", "" when absent
  std::string ContentType() const { return Header.Get("Content-Type"); }
};

// Reads parts one after another. Memory is one fixed buffer whatever the part sizes; a read error
// of the body is handed back unchanged and every later call repeats it.
class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part's headers, skipping what is left of the current part; none after the closing
  // boundary.
  Result<std::optional<Part>> NextPart();
  // Content of the current part; 0 at its end.
  Result<std::size_t> Read(std::span<char> buf);
  // Hands the rest of the current part to `sink` in chunks; the number of bytes handed over.
  Result<std::int64_t> Copy(const std::function<Result<void>(std::string_view)>& sink);

  static constexpr std::size_t kBufferSize = 64 * 1024;

 private:
  Result<void> fill();
  Result<std::optional<Part>> readHeaders();
  Result<std::size_t> readContent(std::span<char> buf);
  Result<std::size_t> fail(Error err);
  Result<std::size_t> take(std::span<char> buf, std::size_t n);

  BodyReader& body_;
  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  std::vector<char> buf_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool in_content_ = true;  // the preamble reads as the content of a part before the first
  bool closed_ = false;     // the closing boundary was seen
  bool in_part_ = false;    // NextPart has handed out a part whose content Read serves
  std::size_t parts_ = 0;
  std::optional<Error> err_;
};

// One uploaded file of a parsed form, in memory or in a spool file owned by its Form.
class FormFile {
 public:
  FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();

  const std::string& FileName() const { return file_name_; }
  const Headers& Header() const { return header_; }
  std::int64_t Size() const { return size_; }
  // Whether the content went to a spool file rather than memory. A spool file has no name in
  // any folder, so it vanishes with its last descriptor, even when the process is killed.
  bool Spooled() const { return spool_ != nullptr; }
  // A reader over the whole content; it stays valid after the Form is gone.
  Result<std::unique_ptr<BodyReader>> Open() const;

 private:
  friend class FormBuilder;
  struct spool;
  std::string file_name_;
  Headers header_;
  std::int64_t size_ = 0;
  std::shared_ptr<const std::string> memory_;
  std::unique_ptr<spool> spool_;
};

// A parsed form. Destroying it closes every spool file, which removes it.
class Form {
 public:
  Form() = default;
  Form(Form&&) noexcept = default;
  Form& operator=(Form&&) noexcept = default;
  ~Form() = default;

  std::string Value(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> Values(std::string_view name) const;
  std::vector<const FormFile*> Files(std::string_view name) const;  // in the order received

  // (name, value) and (name, file) in the order received.
  std::vector<std::pair<std::string, std::string>> AllValues;
  std::vector<std::pair<std::string, std::unique_ptr<FormFile>>> AllFiles;
};

// Reads a whole multipart/form-data body. Text values and in-memory files together stay within
// `max_memory`; a file that would pass it goes to a temporary file in the system temp folder.
// Parts without a name are skipped.
Result<Form> ParseMultipartForm(BodyReader& body, std::string_view content_type,
                                std::int64_t max_memory, MultipartLimits limits = {});

}  // namespace quillon::http
