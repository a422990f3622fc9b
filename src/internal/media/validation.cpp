/*
 * Decides whether an upload may enter a folder and which content type it is stored under. The
 * checks read only the name, the size and the leading bytes, so none of them opens the content.
 * The extension picks a class from the folder's table, and that class then sets what the sniffed
 * bytes must look like. Content held in memory gets the same shape as any other upload, with
 * readers that share one buffer.
 */
#include "internal/media/validation.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <utility>

#include "internal/media/filename.hpp"
#include "platform/http/sniff.hpp"

namespace quillon::media {
namespace {

// The transparent comparator lets a string_view be looked up without building a string. Keys carry
// the leading dot and match exactly, case included.
const std::map<std::string, std::string, std::less<>> knownContentTypes = {
    {".webp", "image/webp"},
    {".pdf", "application/pdf"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".zip", "application/zip"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
};

class SharedStringReader final : public http::BodyReader {
 public:
  explicit SharedStringReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // pos_ never passes the size, so the subtraction cannot wrap; at the end n is 0, which leaves
    // buf untouched.
    const std::size_t n = std::min(buf.size(), data_->size() - pos_);
    std::copy_n(data_->data() + pos_, n, buf.data());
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

}  // namespace

UploadFile MemoryFile(std::string original_name, std::string mime_type, std::string content) {
  auto data = std::make_shared<const std::string>(std::move(content));
  UploadFile file;
  file.OriginalName = std::move(original_name);
  file.MimeType = std::move(mime_type);
  file.Size = static_cast<std::int64_t>(data->size());
  file.Head = data->substr(0, kSniffLen);
  // The lambda holds its own reference to the content, so readers stay valid after the UploadFile
  // is gone, each with its own position.
  file.Open = [data]() -> Result<std::unique_ptr<http::BodyReader>> {
    return std::make_unique<SharedStringReader>(data);
  };
  return file;
}

Result<fileClass> ValidateFile(const FolderSpec& folder_spec, const UploadFile& file) {
  if (file.Head.empty()) return std::unexpected(ErrNoFile);
  auto allowed = folder_spec.AllowedExts.find(Extension(file.OriginalName));
  if (allowed == folder_spec.AllowedExts.end()) return std::unexpected(ErrUnsupportedType);
  // A size equal to the limit passes.
  if (file.Size > folder_spec.MaxSize) return std::unexpected(ErrFileTooBig);
  if (!contentMatchesClass(file.Head, allowed->second)) return std::unexpected(ErrContentMismatch);
  return allowed->second;
}

bool contentMatchesClass(std::string_view buf, fileClass cls) {
  const std::string_view head = buf.substr(0, kSniffLen);
  const std::string sniffed = http::DetectContentType(head);
  switch (cls) {
    case classImage:
    case classIcon:
      return sniffed.starts_with("image/");
    case classPdf:
      return sniffed.starts_with("application/pdf");
    case classHtml:
      return sniffed.starts_with("text/");
    case classArchive:
      return sniffed.starts_with("application/zip");
    case classVector:
      // Text alone would let any page through as a drawing; the tag must show early.
      return sniffed.starts_with("text/") && head.find("<svg") != std::string_view::npos;
  }
  return false;
}

std::string contentTypeFor(const UploadFile& file, std::string_view ext) {
  // The table wins over the client: ".pdf" declared as "text/plain" is stored as
  // "application/pdf".
  if (auto it = knownContentTypes.find(ext); it != knownContentTypes.end()) return it->second;
  if (!file.MimeType.empty()) return file.MimeType;
  return "application/octet-stream";
}

}  // namespace quillon::media
