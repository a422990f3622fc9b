/*
 * Pins down how an upload is sorted and named: the extension read from its file name, the folder
 * looked up by name, the limits of each folder and the random name it is stored under. Extension
 * and LookupFolder run over tables of cases, one test per row. The folder table is compared value
 * by value, while generated names are checked by shape and for repeats because their digits are
 * random. No test changes shared state, so they can run in any order.
 */
#include "internal/media/folders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "internal/media/filename.hpp"

namespace quillon::media {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Twelve lower-case hex digits followed by exactly `ext`.
bool hasShape(std::string_view name, std::string_view ext) {
  // The size check makes the match exact and guarantees that the twelve characters below exist.
  // With ".png" the name must have 16 characters; with an empty extension, which any name ends
  // with, the size alone decides.
  if (name.size() != 12 + ext.size() || !name.ends_with(ext)) return false;
  for (char c : name.substr(0, 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct ExtCase {
  std::string_view name, file, want;
};
class ExtensionTest : public ::testing::TestWithParam<ExtCase> {};
TEST_P(ExtensionTest, TakesTheLastDotOfTheLastPathElement) {
  EXPECT_EQ(Extension(GetParam().file), GetParam().want);
}
// Both kinds of slash end a directory, so a dot before the last one does not count. In
// UnicodeUpperCase the bytes C3 84 are a capital A with diaeresis and become C3 A4, its small
// form, so folding goes beyond ASCII. In InvalidUtf8 the byte FF stays as it is while the Z after
// it is still folded.
INSTANTIATE_TEST_SUITE_P(
    Media, ExtensionTest,
    ::testing::Values(ExtCase{"UpperCase", "Photo.JPG", ".jpg"},
                      ExtCase{"LastDotOnly", "archive.tar.gz", ".gz"},
                      ExtCase{"TrailingDot", "name.", "."},
                      ExtCase{"DotInDirectory", "dir.d/readme", ""},
                      ExtCase{"DotInWindowsDirectory", "dir.d\\readme", ""},
                      ExtCase{"OnlyExtension", ".zip", ".zip"}, ExtCase{"NoDot", "README", ""},
                      ExtCase{"Empty", "", ""}, ExtCase{"DirectoryThenFile", "a.b/c.PNG", ".png"},
                      ExtCase{"UnicodeUpperCase", "a.\xC3\x84VIF", ".\xC3\xA4vif"},
                      // Invalid UTF-8 is kept byte for byte.
                      ExtCase{"InvalidUtf8", "a.\xFFZ", ".\xFFz"}),
    [](const auto& p) { return std::string(p.param.name); });

struct LookupCase {
  std::string_view name, input, want;  // want "" means ErrInvalidFolder
};
class LookupFolderTest : public ::testing::TestWithParam<LookupCase> {};
TEST_P(LookupFolderTest, TrimsAndFoldsCaseOrRefuses) {
  auto got = LookupFolder(GetParam().input);
  // An empty `want` selects the refusal, so no row can expect a folder without a name.
  if (GetParam().want.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrInvalidFolder));
    EXPECT_FALSE(Is(got.error(), Error{"invalid folder name"}));  // identity, not text
    EXPECT_EQ(got.error().Message(), "invalid folder name");
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Name, GetParam().want);
  }
}
// C2 A0 is a no-break space and E3 80 80 an ideographic space, and both are trimmed. C4 B0 is the
// dotted capital I, which folds to a plain i. Its literal is split because C is a hex digit and
// would otherwise be read as part of the \xB0 escape. Spaces inside a name are kept, so "source
// code" does not match "source-code".
INSTANTIATE_TEST_SUITE_P(
    Media, LookupFolderTest,
    ::testing::Values(LookupCase{"Exact", "photos", "photos"},
                      LookupCase{"SpacesAndCapital", "  Photos \t\n", "photos"},
                      LookupCase{"AllUpper", "SOURCE-CODE", "source-code"},
                      LookupCase{"UnicodeSpace", "\xC2\xA0icon\xE3\x80\x80", "icon"},
                      LookupCase{"UnicodeDottedCapitalI",
                                 "\xC4\xB0"
                                 "CON",
                                 "icon"},
                      LookupCase{"KeptMisspelling", "sertificates", "sertificates"},
                      LookupCase{"CorrectSpellingIsNoFolder", "certificates", ""},
                      LookupCase{"Empty", "", ""}, LookupCase{"OnlySpaces", "   ", ""},
                      LookupCase{"InnerSpace", "source code", ""},
                      LookupCase{"Prefix", "photo", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MediaFolders, TableHoldsTheFiveFoldersWithTheirRules) {
  ASSERT_EQ(Folders.size(), 5u);
  // The key and the Name must agree, since callers get the folder's Name back after a lookup by
  // key.
  for (const auto& [key, folder_spec] : Folders) EXPECT_EQ(key, folder_spec.Name);

  const auto& photos = Folders.at("photos");
  EXPECT_EQ(photos.MaxSize, 20'971'520);
  EXPECT_TRUE(photos.ConvertImages);
  EXPECT_EQ(photos.AllowedExts, imageExts);
  // The count together with the nine lookups below fixes the exact set; at() throws on a missing
  // key, which fails the test.
  EXPECT_EQ(imageExts.size(), 9u);
  for (auto ext : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".tif", ".tiff", ".avif"})
    EXPECT_EQ(imageExts.at(ext), classImage) << ext;

  for (auto [name, size] : {std::pair{"sertificates", std::int64_t{31'457'280}},
                            std::pair{"documents", std::int64_t{52'428'800}}}) {
    const auto& folder_spec = Folders.at(name);
    EXPECT_EQ(folder_spec.MaxSize, size) << name;
    EXPECT_TRUE(folder_spec.ConvertImages) << name;
    // Twelve is the nine image extensions plus .pdf, .html and .htm.
    EXPECT_EQ(folder_spec.AllowedExts.size(), 12u) << name;
    EXPECT_EQ(folder_spec.AllowedExts.at(".pdf"), classPdf) << name;
    EXPECT_EQ(folder_spec.AllowedExts.at(".html"), classHtml) << name;
    EXPECT_EQ(folder_spec.AllowedExts.at(".htm"), classHtml) << name;
    EXPECT_EQ(folder_spec.AllowedExts.at(".png"), classImage) << name;
  }

  const auto& source = Folders.at("source-code");
  // This is 20,000 times 1,048,576 bytes, too large for 32 bits, so sizes have to stay 64-bit.
  EXPECT_EQ(source.MaxSize, 20'971'520'000);
  EXPECT_FALSE(source.ConvertImages);
  EXPECT_THAT(source.AllowedExts, ElementsAre(Pair(".zip", classArchive)));

  const auto& icon = Folders.at("icon");
  EXPECT_EQ(icon.MaxSize, 2'097'152);
  EXPECT_FALSE(icon.ConvertImages);
  EXPECT_THAT(icon.AllowedExts,
              UnorderedElementsAre(Pair(".ico", classIcon), Pair(".svg", classVector)));
}

TEST(MediaFolders, WithImagesAddsTheImageExtensionsToACopy) {
  const ExtensionTable base = {{".zip", classArchive}};
  auto got = withImages(base);
  // One entry from the base plus nine image extensions.
  EXPECT_EQ(got.size(), 10u);
  EXPECT_EQ(got.at(".zip"), classArchive);
  EXPECT_EQ(got.at(".gif"), classImage);
  EXPECT_EQ(base.size(), 1u);
}

TEST(MediaFolders, FolderNamesAreSortedByByteValue) {
  EXPECT_THAT(FolderNames(),
              ElementsAre("documents", "icon", "photos", "sertificates", "source-code"));
}

TEST(MediaFilename, IsTwelveHexDigitsAndTheOriginalExtension) {
  // The same input twice, so a name derived from the file name alone would fail the last check.
  const std::string a = GenerateFilename("a.PNG", "");
  const std::string b = GenerateFilename("a.PNG", "");
  EXPECT_TRUE(hasShape(a, ".png")) << a;
  EXPECT_TRUE(hasShape(b, ".png")) << b;
  EXPECT_NE(a, b);
}

TEST(MediaFilename, ForcedExtensionWinsAndNoExtensionGivesBareHex) {
  const std::string forced = GenerateFilename("a.PNG", ".webp");
  EXPECT_TRUE(hasShape(forced, ".webp")) << forced;
  // The dot belongs to the directory, so there is no extension to add and twelve digits remain.
  const std::string bare = GenerateFilename("dir.d/readme", "");
  EXPECT_TRUE(hasShape(bare, "")) << bare;
  EXPECT_FALSE(hasShape("0123456789AB.png", ".png"));  // upper-case hex is not the shape
}

TEST(MediaFilename, NamesDoNotRepeatOverManyCalls) {
  // 48 random bits: a repeat among a thousand names means the source is not random.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(GenerateFilename("x.zip", ""));
  // The set drops repeats, so the full count means that all names differ. A thousand names form
  // about 500,000 pairs against 2^48 values, which puts a chance repeat near two in a billion.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace quillon::media
