/*
 * Checks upload validation from outside: small byte strings stand in for real files, MemoryFile or
 * a hand-built UploadFile carries them, and ValidateFile judges them against a folder's rules. A
 * table fixes the order of the checks, the size limits to the byte and the match between content
 * and extension. Separate tests then cover what a table row can't express: files without an
 * extension in every folder, a head that is shorter or longer than the sniffed length, the
 * identity of the errors, and reopening of a file. A second table covers the choice of content
 * type.
 */
#include "internal/media/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillon::media {
namespace {

using namespace std::string_literals;

// The s suffix matters for the samples with NUL bytes: it takes the length from the literal, so
// this one has all 16 bytes. Built from a plain char pointer it would end at the first \0, after
// 8.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s;
const std::string kZip = "PK\x03\x04\x14\0\0\0\x08\0"s;
const std::string kPdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n"s;
// Begins with a NUL, so without the s suffix this sample would be an empty string and would test
// the emptiness check instead of the icon content.
const std::string kIco = "\0\0\x01\0\x01\0\x10\x10"s;
const std::string kJpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s;
const std::string kTiff = "II*\0\x08\0\0\0"s;
const std::string kXmlSvg =
    R"(<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg"/>)";
const std::string kBareSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1"/>)";

// "<svg" beginning at byte `at` of an otherwise plain-text drawing.
std::string svgAt(std::size_t at) {
  // The prefix is 26 bytes long, so `at` must be at least 26; a smaller value would wrap the
  // unsigned subtraction. For 508 there are 482 filler bytes and "<svg" takes bytes 508 to 511.
  const std::string prefix = "<?xml version=\"1.0\"?><!-- ";
  return prefix + std::string(at - prefix.size(), 'x') + "<svg/>";
}

// The name must be a key of Folders, because the result of find is dereferenced directly.
const FolderSpec& folder(std::string_view name) { return Folders.find(name)->second; }

using Want = std::variant<fileClass, Error>;

// One row of the table. `want` holds either the class expected on success or the error expected on
// failure, and the type it holds picks the branch in the test body. The last three members have
// defaults, so a row names only what matters to it; {} for size means unset.
struct ValidateCase {
  std::string_view name, folder, file;
  std::string content;
  std::optional<std::int64_t> size = std::nullopt;  // the content's length when unset
  Want want = classImage;
  std::string mime = "";
};
class ValidateFileTest : public ::testing::TestWithParam<ValidateCase> {};
TEST_P(ValidateFileTest, GivesTheClassOrTheFirstFailingCheck) {
  const auto& c = GetParam();
  UploadFile file = MemoryFile(std::string(c.file), c.mime, c.content);
  // Overrides the size MemoryFile took from the content, so limits of gigabytes can be tested with
  // a few bytes in memory.
  if (c.size) file.Size = *c.size;
  auto got = ValidateFile(folder(c.folder), file);
  if (const auto* cls = std::get_if<fileClass>(&c.want)) {
    // ASSERT and not EXPECT, here and in the other branch: the lines after it read the value or
    // the error, which exists only if this holds.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, *cls);
  } else {
    const Error& want = std::get<Error>(c.want);
    ASSERT_FALSE(got.has_value()) << "class " << *got;
    EXPECT_TRUE(Is(got.error(), want)) << got.error().Message() << " want " << want.Message();
  }
}
INSTANTIATE_TEST_SUITE_P(
    Media, ValidateFileTest,
    ::testing::Values(
        // Order of the checks: emptiness, extension, size, content.
        ValidateCase{"EmptyBeforeExtension", "photos", "a.exe", "", {}, ErrNoFile},
        ValidateCase{"EmptyAcceptedExtension", "photos", "a.png", "", {}, ErrNoFile},
        ValidateCase{"ExtensionBeforeSize", "photos", "a.exe", kPng, 1LL << 40, ErrUnsupportedType},
        ValidateCase{"SizeBeforeContent", "photos", "a.png", kZip, 20 * kMb + 1, ErrFileTooBig},
        // Size limit: exactly the folder's MaxSize passes.
        ValidateCase{"PhotoAtLimit", "photos", "a.png", kPng, 20'971'520, classImage},
        ValidateCase{"PhotoOneOverLimit", "photos", "a.png", kPng, 20'971'521, ErrFileTooBig},
        ValidateCase{"ArchiveAtLimit", "source-code", "s.zip", kZip, 20'971'520'000, classArchive},
        ValidateCase{"ArchiveOneOver", "source-code", "s.zip", kZip, 20'971'520'001, ErrFileTooBig},
        ValidateCase{"IconOneOver", "icon", "f.ico", kIco, 2'097'153, ErrFileTooBig},
        // Extensions.
        ValidateCase{"UpperCasePdfInDocuments", "documents", "report.PDF", kPdf, {}, classPdf},
        ValidateCase{"PdfRefusedInPhotos", "photos", "report.PDF", kPdf, {}, ErrUnsupportedType},
        ValidateCase{"NoExtension", "documents", "report", kPdf, {}, ErrUnsupportedType},
        ValidateCase{"DotOnly", "photos", "a.", kPng, {}, ErrUnsupportedType},
        ValidateCase{
            "ExtensionOfDirectoryIgnored", "photos", "x.png/a", kPng, {}, ErrUnsupportedType},
        // Content against extension.
        ValidateCase{"ZipNamedPng", "photos", "a.png", kZip, {}, ErrContentMismatch},
        ValidateCase{
            "DeclaredTypeIgnored", "photos", "a.png", kZip, {}, ErrContentMismatch, "image/png"},
        ValidateCase{"PngNamedJpg", "photos", "a.jpg", kPng, {}, classImage},
        ValidateCase{"JpegInSertificates", "sertificates", "a.jpeg", kJpeg, {}, classImage},
        ValidateCase{"PngNamedIco", "icon", "a.ico", kPng, {}, classIcon},
        ValidateCase{"IcoIcon", "icon", "a.ico", kIco, {}, classIcon},
        ValidateCase{"TextNamedIco", "icon", "a.ico", "hello", {}, ErrContentMismatch},
        ValidateCase{"GenuineTiffUnrecognised", "photos", "a.tiff", kTiff, {}, ErrContentMismatch},
        ValidateCase{"Zip", "source-code", "s.zip", kZip, {}, classArchive},
        ValidateCase{"PngNamedZip", "source-code", "s.zip", kPng, {}, ErrContentMismatch},
        ValidateCase{
            "PdfWithLeadingSpace", "documents", "a.pdf", " " + kPdf, {}, ErrContentMismatch},
        ValidateCase{
            "HtmlPage", "documents", "a.html", "<!DOCTYPE html><html></html>", {}, classHtml},
        ValidateCase{"PlainTextAsHtm", "documents", "a.htm", "just words", {}, classHtml},
        ValidateCase{
            "BinaryAsHtml", "documents", "a.html", "just\x01words", {}, ErrContentMismatch},
        ValidateCase{"SvgWithXmlDeclaration", "icon", "a.svg", kXmlSvg, {}, classVector},
        ValidateCase{"SvgBare", "icon", "a.svg", kBareSvg, {}, classVector},
        ValidateCase{"SvgTagEndsAtByte512", "icon", "a.svg", svgAt(508), {}, classVector},
        ValidateCase{"SvgTagCrossesByte512", "icon", "a.svg", svgAt(509), {}, ErrContentMismatch},
        ValidateCase{"SvgTagFarOut", "icon", "a.svg", svgAt(2000), {}, ErrContentMismatch},
        ValidateCase{
            "SvgUpperCaseTag", "icon", "a.svg", "<SVG xmlns=\"x\"/>", {}, ErrContentMismatch},
        ValidateCase{"SvgInHtmlPage", "icon", "a.svg", "<html><svg/></html>", {}, classVector},
        ValidateCase{"BinarySvg", "icon", "a.svg", "\x01<svg/>", {}, ErrContentMismatch}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs each folder against five kinds of content, some of which a folder would accept under a
// proper name. The error must still be the one for the extension, so content can't make up for a
// missing one.
TEST(MediaValidation, FileWithoutExtensionIsRefusedEverywhere) {
  for (const auto& [name, folder_spec] : Folders)
    for (const std::string& content : {kPng, kPdf, kZip, kIco, kXmlSvg}) {
      auto got = ValidateFile(folder_spec, MemoryFile("upload", "", content));
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_TRUE(Is(got.error(), ErrUnsupportedType)) << name;
    }
}

TEST(MediaValidation, LooksOnlyAtTheHeadItIsGiven) {
  // A spooled file: the head is all that is in memory and Open is never needed to check it.
  UploadFile file{
      .OriginalName = "big.zip", .MimeType = "", .Size = 5 * kMb, .Head = kZip, .Open = {}};
  // The size is 5 * kMb while the head holds ten bytes: the limit is checked against Size and the
  // content against Head, and the two need not agree.
  EXPECT_EQ(ValidateFile(folder("source-code"), file), classArchive);
  // A head longer than the sniffed length: the part past it does not count.
  file.OriginalName = "a.svg";
  // Lowered because the 5 * kMb from above exceeds the icon folder's limit and would give
  // ErrFileTooBig before the content is looked at.
  file.Size = 1000;
  // The tag is inside Head, at bytes 600 to 603, so a search through the whole head would find it
  // and accept the file.
  file.Head = svgAt(600);
  auto got = ValidateFile(folder("icon"), file);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrContentMismatch));
}

TEST(MediaValidation, ErrorsCarryTheirFixedTexts) {
  EXPECT_EQ(ErrNoFile.Message(), "no file provided");
  EXPECT_EQ(ErrInvalidFolder.Message(), "invalid folder name");
  EXPECT_EQ(ErrUnsupportedType.Message(), "unsupported file type");
  EXPECT_EQ(ErrFileTooBig.Message(), "file size is too big");
  EXPECT_EQ(ErrContentMismatch.Message(), "file content does not match its extension");
  EXPECT_EQ(ErrInvalidFilename.Message(), "invalid file name");
  // Wrapping adds context but keeps the error recognisable. The next line is the counterpart: an
  // error with the same text but made separately is not the same error, so callers must compare
  // with Is and not by message.
  EXPECT_TRUE(Is(Wrap(ErrFileTooBig, "upload"), ErrFileTooBig));
  EXPECT_FALSE(Is(Error{"file size is too big"}, ErrFileTooBig));
}

TEST(MediaValidation, UnknownClassNeverMatches) {
  // Each sample has content that fits some real class, the last one by its "<svg". A class value
  // outside the known ones must give false for them all and not fall through to another class's
  // check.
  for (const std::string& content : {kPng, kPdf, kZip, std::string("text <svg")})
    EXPECT_FALSE(contentMatchesClass(content, static_cast<fileClass>(6)));
}

TEST(MediaValidation, MemoryFileKeepsTheHeadAndOpensTheWholeContentAgain) {
  // 16 + 3000 bytes, more than the sniffed length, so that Head and the full content differ and
  // Size can be seen to count the latter.
  const std::string content = kPng + std::string(3000, 'z');
  UploadFile file = MemoryFile("a.png", "image/png", content);
  EXPECT_EQ(file.Size, 3000 + static_cast<std::int64_t>(kPng.size()));
  EXPECT_EQ(file.Head, content.substr(0, kSniffLen));
  // The second pass shows that each Open starts from the first byte; a reader shared between calls
  // would already be at its end.
  for (int pass = 0; pass < 2; ++pass) {
    auto reader = file.Open();
    ASSERT_TRUE(reader.has_value());
    auto all = http::ReadAll(**reader);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, content);
  }
}

struct TypeCase {
  std::string_view name, ext, declared, want;
};
class ContentTypeForTest : public ::testing::TestWithParam<TypeCase> {};
TEST_P(ContentTypeForTest, KnownTypeThenDeclaredThenOctetStream) {
  // The name ends in .bin while the extension is passed separately: the type has to come from the
  // argument, not from OriginalName.
  UploadFile file = MemoryFile("ignored.bin", std::string(GetParam().declared), "x");
  EXPECT_EQ(contentTypeFor(file, GetParam().ext), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Media, ContentTypeForTest,
    ::testing::Values(TypeCase{"Webp", ".webp", "", "image/webp"},
                      TypeCase{"PdfOverridesDeclared", ".pdf", "text/plain", "application/pdf"},
                      TypeCase{"Html", ".html", "", "text/html; charset=utf-8"},
                      TypeCase{"Htm", ".htm", "", "text/html; charset=utf-8"},
                      TypeCase{"Zip", ".zip", "application/x-zip", "application/zip"},
                      TypeCase{"Svg", ".svg", "", "image/svg+xml"},
                      TypeCase{"Ico", ".ico", "", "image/x-icon"},
                      TypeCase{"PngTakesDeclared", ".png", "image/png", "image/png"},
                      TypeCase{"PngWithoutDeclared", ".png", "", "application/octet-stream"},
                      TypeCase{"UpperCaseExtNotKnown", ".PDF", "", "application/octet-stream"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillon::media
