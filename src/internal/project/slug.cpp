#include "internal/project/slug.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/ascii.hpp"

namespace quillon::project {
namespace {

// ICU transliterators are not immutable, so the shared instance is used under a lock; slugs are
// made only on create, so the lock is never contended in earnest.
class Transliteration {
 public:
  Transliteration() {
    UErrorCode status = U_ZERO_ERROR;
    to_ascii_.reset(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII"), UTRANS_FORWARD, status));
    if (U_FAILURE(status) || to_ascii_ == nullptr) {
      to_ascii_.reset();
      failure_ =
          std::string("project: cannot load the slug transliteration: ") + u_errorName(status);
    }
  }

  Result<void> Apply(icu::UnicodeString& text) {
    if (to_ascii_ == nullptr) return Fail(failure_);
    std::lock_guard lock(mu_);
    to_ascii_->transliterate(text);
    return {};
  }

 private:
  std::unique_ptr<icu::Transliterator> to_ascii_;
  std::string failure_;
  std::mutex mu_;
};

Transliteration& transliteration() {
  static Transliteration t;  // built once, on first use; thread-safe initialisation
  return t;
}

// The substitutions made before transliteration, so that "&" never becomes something else.
icu::UnicodeString substitute(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (c == u'&') {
      out.append(u"and");
    } else if (c == u'@') {
      out.append(u"at");
    } else if (c == u'"' || c == u'\'' || c == 0x2019) {
      // dropped: "Jerry's" reads as one word
    } else if (c >= 0x2012 && c <= 0x2015) {
      out.append(u'-');
    } else {
      out.append(c);
    }
  }
  return out;
}

bool kept(char c) { return ascii::IsLower(c) || ascii::IsDigit(c) || c == '-' || c == '_'; }

}  // namespace

Result<std::string> MakeSlug(std::string_view title) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
  text.trim();
  text = substitute(text);
  if (auto done = transliteration().Apply(text); !done) return std::unexpected(done.error());
  std::string ascii;
  text.toUTF8String(ascii);

  std::string slug;
  slug.reserve(ascii.size());
  for (const char raw : ascii) {
    const auto byte = static_cast<unsigned char>(raw);
    if (byte >= 0x80) continue;  // what transliteration could not map has no ASCII form
    char c = ascii::ToLower(raw);
    if (!kept(c)) c = '-';
    if (c == '-' && !slug.empty() && slug.back() == '-') continue;
    slug.push_back(c);
  }
  const auto edge = [](char c) { return c == '-' || c == '_'; };
  std::size_t begin = 0;
  std::size_t end = slug.size();
  while (begin < end && edge(slug[begin])) ++begin;
  while (end > begin && edge(slug[end - 1])) --end;
  return slug.substr(begin, end - begin);
}

}  // namespace quillon::project
