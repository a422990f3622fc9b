// Upload folders: the fixed destinations of uploaded files and the rules each one applies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quillon::media {

// Shown to the client as they are, so the texts are part of the API.
inline const Error ErrNoFile{"no file provided"};
inline const Error ErrInvalidFolder{"invalid folder name"};
inline const Error ErrUnsupportedType{"unsupported file type"};
inline const Error ErrFileTooBig{"file size is too big"};
inline const Error ErrContentMismatch{"file content does not match its extension"};
inline const Error ErrInvalidFilename{"invalid file name"};

// What an extension's content must be. The values are fixed; any other value matches nothing.
enum fileClass : int {
  classImage = 0,    // raster image
  classPdf = 1,      // PDF document
  classHtml = 2,     // HTML page
  classArchive = 3,  // ZIP archive
  classIcon = 4,     // icon file
  classVector = 5,   // SVG drawing
};

inline constexpr std::int64_t kMb = 1024 * 1024;
// How much of a file's beginning the content check looks at.
inline constexpr std::size_t kSniffLen = 512;

using ExtensionTable = std::map<std::string, fileClass, std::less<>>;

struct FolderSpec {
  std::string Name;  // canonical, lower case; the key it is listed under
  ExtensionTable AllowedExts;
  std::int64_t MaxSize = 0;  // a file of exactly this size passes
  bool ConvertImages = false;
};

// Built during static initialisation and read-only afterwards, so shared without locks.
extern const ExtensionTable imageExts;
extern const ExtensionTable docExts;
extern const std::map<std::string, FolderSpec, std::less<>> Folders;

// A new table with every entry of `exts` and of imageExts.
ExtensionTable withImages(const ExtensionTable& exts);

// The folder called `name` once trimmed of white space and lower-cased; ErrInvalidFolder else.
Result<FolderSpec> LookupFolder(std::string_view name);

// The folder names sorted by byte value.
std::vector<std::string> FolderNames();

// Unicode simple lower-case mapping of UTF-8 text; bytes that are not valid UTF-8 stay as they
// are. Shared by folder lookup and extensions so both fold case alike.
std::string lowerCase(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

}  // namespace quillon::media
