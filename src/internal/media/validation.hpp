// Checks of an uploaded file against its folder, and the content type it is stored with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/media/folders.hpp"
#include "platform/error.hpp"
#include "platform/http/request.hpp"

namespace quillon::media {

// One received file. Only its beginning is held here, so a file spooled to disk stays there until
// it is stored; `Open` reaches the whole content.
struct UploadFile {
  std::string OriginalName;  // as the client sent it
  std::string MimeType;      // as the client declared it; may be empty
  std::int64_t Size = 0;     // bytes received
  // The content's first bytes: all of it, or at least kSniffLen bytes. Empty only for an empty
  // file. The checks look at nothing else.
  std::string Head;
  // A reader over the whole content from its first byte; may be called more than once.
  std::function<Result<std::unique_ptr<http::BodyReader>>()> Open;
};

// A file held whole in memory; `Open` readers share the content instead of copying it.
UploadFile MemoryFile(std::string original_name, std::string mime_type, std::string content);

// The file's class when it passes every check, else the first failing check's error: an empty
// file, an extension the folder refuses, a size over the folder's limit, content that does not
// fit the extension. The declared MimeType is not trusted and plays no part.
Result<fileClass> ValidateFile(const FolderSpec& folder_spec, const UploadFile& file);

// Whether the type sniffed from the first kSniffLen bytes of `buf` fits `cls`.
bool contentMatchesClass(std::string_view buf, fileClass cls);

// The content type to store an unconverted file with: the one known for `ext`, else the declared
// one, else "application/octet-stream".
std::string contentTypeFor(const UploadFile& file, std::string_view ext);

}  // namespace quillon::media
