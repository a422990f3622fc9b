/*
 * Builds the fixed table of upload folders and finds entries in it by a forgiving name.
 * LookupFolder trims and lower-cases what it is given before searching, so " Photos " finds
 * "photos". Both text helpers walk UTF-8 one sequence at a time and take a decoded length of 0 to
 * mean invalid bytes.
 */
#include "internal/media/folders.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstddef>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

namespace quillon::media {

// This table and docExts must stay defined above Folders: globals of one file are initialised in
// order of definition, and buildFolders copies both.
const ExtensionTable imageExts = {
    {".jpg", classImage},  {".jpeg", classImage}, {".png", classImage},
    {".webp", classImage}, {".gif", classImage},  {".bmp", classImage},
    {".tif", classImage},  {".tiff", classImage}, {".avif", classImage},
};

const ExtensionTable docExts = {
    {".pdf", classPdf},
    {".html", classHtml},
    {".htm", classHtml},
};

ExtensionTable withImages(const ExtensionTable& exts) {
  ExtensionTable out = exts;
  // insert skips keys already present, so an extension listed in `exts` keeps its own class.
  out.insert(imageExts.begin(), imageExts.end());
  return out;
}

namespace {

FolderSpec folder(std::string name, ExtensionTable exts, std::int64_t max_size, bool convert) {
  return FolderSpec{std::move(name), std::move(exts), max_size, convert};
}

// Each key is the entry's own Name, which must be lower case: LookupFolder folds its argument and
// would never match another spelling.
std::map<std::string, FolderSpec, std::less<>> buildFolders() {
  std::map<std::string, FolderSpec, std::less<>> out;
  for (auto folder_spec : {
           folder("photos", imageExts, 20 * kMb, true),
           // The misspelling is kept: it is part of every stored key and public path.
           folder("sertificates", withImages(docExts), 30 * kMb, true),
           folder("documents", withImages(docExts), 50 * kMb, true),
           folder("source-code", {{".zip", classArchive}}, 20000 * kMb, false),
           folder("icon", {{".ico", classIcon}, {".svg", classVector}}, 2 * kMb, false),
       })
    out.emplace(folder_spec.Name, folder_spec);
  return out;
}

// The process locale may be "C", which folds ASCII only; a private UTF-8 locale gives the
// Unicode mapping without touching global state.
locale_t utf8Locale() {
  // Made on first use and kept for the life of the process; null when the locale cannot be
  // created, and lowerCase then folds ASCII only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

const std::map<std::string, FolderSpec, std::less<>> Folders = buildFolders();

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = utf8::Decode(s, 0);
    if (len == 0 || !isSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && utf8::IsContinuation(s[start])) --start;
    auto [cp, len] = utf8::Decode(s, start);
    // The sequence must end exactly at the end of `s`, or the tail is malformed and stays. For "a"
    // followed by C2 A0, `start` steps back from 2 to 1, Decode gives U+00A0 with length 2, and
    // both bytes go.
    if (len != s.size() - start || !isSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += ascii::ToLower(s[i]);
      ++i;
      continue;
    }
    auto [cp, len] = utf8::Decode(s, i);
    if (len == 0) {
      // One invalid byte is copied and decoding resumes at the next.
      out += s[i++];
      continue;
    }
    if (locale_t loc = utf8Locale(); loc != static_cast<locale_t>(nullptr))
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    utf8::Append(out, cp);
    // Advances by the length read, since the mapped letter may be shorter or longer.
    i += len;
  }
  return out;
}

Result<FolderSpec> LookupFolder(std::string_view name) {
  // An empty or all-blank name matches no key and fails like an unknown one.
  auto it = Folders.find(lowerCase(trimSpace(name)));
  if (it == Folders.end()) return std::unexpected(ErrInvalidFolder);
  return it->second;
}

std::vector<std::string> FolderNames() {
  std::vector<std::string> names;
  for (const auto& [name, folder_spec] : Folders) names.push_back(name);
  std::sort(names.begin(), names.end());  // the map's order already, but callers rely on it
  return names;
}

}  // namespace quillon::media
