/*
 * Turns uploads into stored objects, and public paths back into object keys. An upload passes
 * through folder lookup, validation, optional WebP conversion and naming, then goes to the store
 * under folder/name, and the response carries that same key behind the base URL. Deletion undoes
 * this mapping and checks the folder with the same lookup. Neither changes the service's fields,
 * which are set once at construction.
 */
#include "internal/media/service.hpp"

#include <optional>
#include <utility>

#include "internal/media/filename.hpp"
#include "internal/media/image.hpp"
#include "platform/ascii.hpp"

namespace quillon::media {
namespace {

// A file ready to store. Converted output is held in `buffer`; a file stored as sent is streamed
// from `source`, so a spooled upload is never read into memory whole.
struct preparedFile {
  // Decides where the content lies: once it is set, `source` is left empty and is neither measured
  // nor opened.
  std::optional<std::string> buffer;
  UploadFile source;
  std::string mimeType;
  std::string forceExt;
  std::int64_t size() const {
    return buffer ? static_cast<std::int64_t>(buffer->size()) : source.Size;
  }
};

Result<preparedFile> prepare(const UploadFile& file, const FolderSpec& folder, fileClass cls,
                             const ConvertLimits& limits) {
  std::string ext = Extension(file.OriginalName);
  // A file that skips conversion gets an empty `forceExt`, and no reader is opened for it here;
  // Upload opens it when storing.
  if (cls != classImage || !folder.ConvertImages || ext == ".webp")
    return preparedFile{.buffer = std::nullopt,
                        .source = file,
                        .mimeType = contentTypeFor(file, ext),
                        .forceExt = ""};
  auto reader = file.Open();
  if (!reader) return std::unexpected(reader.error());
  auto bytes = http::ReadAll(**reader);
  if (!bytes) return std::unexpected(bytes.error());
  auto webp = ConvertToWebp(*bytes, file.OriginalName, limits);
  if (!webp) return std::unexpected(webp.error());
  return preparedFile{
      .buffer = std::move(*webp), .source = {}, .mimeType = "image/webp", .forceExt = ".webp"};
}

}  // namespace

// `Storage` must not be null and must outlive the service. Trailing slashes are dropped because
// URLs are joined with one: "/uploads/" becomes "/uploads", and "/" becomes empty.
Service::Service(ServiceDeps deps)
    : storage_(*deps.Storage),
      publicBaseURL_(std::move(deps.PublicBaseURL)),
      convert_{.Memory = deps.ConvertMemory} {
  while (!publicBaseURL_.empty() && publicBaseURL_.back() == '/') publicBaseURL_.pop_back();
}

std::unique_ptr<Service> NewMediaService(ServiceDeps deps) {
  return std::make_unique<Service>(std::move(deps));
}

Result<std::vector<MediaResponse>> Service::Upload(const Context& ctx,
                                                   const std::vector<UploadFile>& files,
                                                   std::string_view folder) {
  auto rule = LookupFolder(folder);
  if (!rule) return std::unexpected(ErrInvalidFolder);
  if (files.empty()) return std::unexpected(ErrNoFile);
  std::vector<MediaResponse> out;
  out.reserve(files.size());
  for (const UploadFile& file : files) {
    auto cls = ValidateFile(*rule, file);
    if (!cls) return std::unexpected(cls.error());
    auto prepared = prepare(file, *rule, *cls, convert_);
    if (!prepared) return std::unexpected(prepared.error());
    std::string name = GenerateFilename(file.OriginalName, prepared->forceExt);
    std::string key = rule->Name + "/" + name;
    // Must be read before the buffer is moved out below, since the optional stays set and would
    // then measure a moved-from string.
    std::int64_t size = prepared->size();
    std::shared_ptr<http::BodyReader> body;
    if (prepared->buffer) {
      body = http::StringBody(std::move(*prepared->buffer));
    } else {
      auto opened = file.Open();
      if (!opened) return std::unexpected(opened.error());
      body = std::move(*opened);
    }
    auto put = storage_.Put(ctx, key, *body, size, prepared->mimeType);
    if (!put) return std::unexpected(put.error());
    out.push_back({.Url = publicBaseURL_ + "/" + key,
                   .Name = std::move(name),
                   .OriginalName = file.OriginalName,
                   .MimeType = prepared->mimeType,
                   .Size = size});
  }
  return out;
}

Result<void> Service::Delete(const Context& ctx, std::string_view publicPath) {
  // For " /uploads/docs/a.webp ", trimming gives "uploads/docs/a.webp" and removing the prefix
  // "uploads/" leaves "docs/a.webp", split at index 4 into folder and name. A path without the
  // prefix, such as "docs/a.webp", is accepted too.
  std::string_view rel = ascii::Trim(ascii::Trim(publicPath, ascii::kSpace), "/");
  if (!publicBaseURL_.empty()) {
    std::string prefix = std::string(ascii::Trim(publicBaseURL_, "/")) + "/";
    if (rel.starts_with(prefix)) rel.remove_prefix(prefix.size());
  }
  std::size_t slash = rel.find('/');
  if (slash == std::string_view::npos) return std::unexpected(ErrInvalidFilename);
  auto rule = LookupFolder(rel.substr(0, slash));
  if (!rule) return std::unexpected(ErrInvalidFolder);
  std::string_view name = rel.substr(slash + 1);
  // The name must be a single path segment, so "docs/x/a.webp" is refused; so is a name containing
  // "..", even "a..b.webp".
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return std::unexpected(ErrInvalidFilename);
  return storage_.Remove(ctx, rule->Name + "/" + std::string(name));
}

}  // namespace quillon::media
