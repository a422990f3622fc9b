/*
 * Checks that DetectContentType names a MIME type from the leading bytes of its input. HTML tags,
 * box sizes that need more than one byte and the full range of byte values are each tried in a
 * loop or test of their own. Everything else is a row of one table, fed to a single parameterised
 * test, with ftyp() and ebml() building the longer binary headers. Input that matches no signature
 * ends as text or binary depending on its control bytes, so a row for a refused signature expects
 * one of those two.
 */
#include "platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace quillon::http {
namespace {

using namespace std::string_literals;

// These are string_views, which do not convert to std::string implicitly, so table rows wrap them
// as std::string(kText).
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Tags are in upper case and stop before the byte that must follow them; the loop adds that byte
// and derives the lower-case form. Some entries begin with another one, such as "<B", "<BODY" and
// "<BR". The size is spelled out, so keep it equal to the number of entries: with too few, the
// rest would be empty views and the loop would expect HTML from a plain " x".
constexpr std::array<std::string_view, 17> kHtmlTags{"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF. Characters such as '<', '!' and '1' pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(DetectContentType, HtmlTagMustBeFollowedBySpaceOrClose) {
  for (std::string_view tag : kHtmlTags) {
    SCOPED_TRACE(tag);
    std::string t(tag);
    EXPECT_EQ(DetectContentType(t + " x"), kHtml);
    EXPECT_EQ(DetectContentType(t + ">x"), kHtml);
    EXPECT_EQ(DetectContentType(lower(tag) + ">"), kHtml);
    // Five kinds of white space may come before the tag and are skipped.
    EXPECT_EQ(DetectContentType(" \t\n\f\r" + t + ">"), kHtml);
    // Another letter makes it some other word, and a tag cut off at the end proves nothing.
    EXPECT_EQ(DetectContentType(t + "X>"), kText);
    // The bare tag is text even when it is complete, because the byte that would end it is absent.
    EXPECT_EQ(DetectContentType(t), kText);
  }
}

TEST(DetectContentType, HtmlLettersFoldOneByOne) {
  EXPECT_EQ(DetectContentType("<!DocType hTmL>"), kHtml);
  // Only the letters fold: the space inside the doctype and the '!' must be exact.
  EXPECT_EQ(DetectContentType("<!DOCTYPE\tHTML>"), kText);
  // 0x01 is '!' (0x21) with the 0x20 bit cleared, so a comparison that folds every byte by that
  // bit would wrongly accept it. The literal is split because 'D' is a hex digit and would
  // otherwise become part of the \x01 escape. The answer is binary rather than text because 0x01
  // is itself a control byte.
  EXPECT_EQ(DetectContentType("<\x01"
                              "DOCTYPE HTML>"),
            kBinary);
  // A byte that folds onto a letter only by its bits is not that letter.
  EXPECT_EQ(DetectContentType("<\xC1>"), kText);
}

// Data is a std::string so that it can hold NUL bytes. A row containing them needs the s suffix,
// since a plain literal would end at the first NUL. The name becomes part of the test's name, so
// it must be unique and use only letters and digits.
struct SniffCase {
  std::string name;
  std::string data;
  std::string want;
};

class DetectContentTypeTable : public ::testing::TestWithParam<SniffCase> {};

// A near miss shows which fallback applies: "GIF88a" has only printable bytes and gives text,
// while a RIFF header of another kind gives binary because its size field contains NULs.
TEST_P(DetectContentTypeTable, GivesTheFirstMatchingRule) {
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().want);
}

// A box of `size` bytes: its size, "ftyp", then `brands` (major brand, version, compatibles).
std::string ftyp(unsigned char size, std::string brands) {
  // The size is written as given and not computed from brands, so a row can make the two disagree.
  // With 0x10 and "isom\0\0\0\0mp41" the box ends at byte 16, exactly where mp41 begins, so that
  // brand does not count. With 0x40 the box claims 64 bytes but only 16 are there. The three
  // leading zeros limit the size to 255.
  return "\0\0\0"s + static_cast<char>(size) + "ftyp" + brands;
}

// The EBML header of a WebM file with the given DocType, and the start of a segment.
std::string ebml(std::string doctype) {
  // Only the DocType varies between callers. It is passed as a std::string so that the padded case
  // can start with a NUL, and the s suffix covers all the adjacent literals it is attached to.
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
         "\x42\x82\x84"s +
         doctype + "\x42\x87\x81\x04\x42\x85\x81\x02\x18\x53\x80\x67"s;
}

// Several rows depend on exact offsets. Both "LP" font rows place those letters at byte 34, and
// the one that also starts with a zip signature shows that the font rule wins. For the limit of
// 512 bytes, a NUL at index 511 still makes the data binary while one at index 512 is ignored.
// With 510 spaces before "<P>", the '>' lands on index 512, so the tag counts as unfinished and
// the result is text.
INSTANTIATE_TEST_SUITE_P(
    Sniff, DetectContentTypeTable,
    ::testing::Values(
        SniffCase{"Xml", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
        SniffCase{"XmlAfterWhiteSpace", "\r\n <?xml", "text/xml; charset=utf-8"},
        SniffCase{"XmlIsCaseSensitive", "<?XML version", std::string(kText)},
        SniffCase{"XmlBeforeBinaryBytes", "<?xml\x01", "text/xml; charset=utf-8"},
        SniffCase{"Pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3", "application/pdf"},
        SniffCase{"PdfOnlyAtFirstByte", " %PDF-1.7", std::string(kText)},
        SniffCase{"PostScript", "%!PS-Adobe-3.0 EPSF", "application/postscript"},
        SniffCase{"Utf16BeBom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        SniffCase{"Utf16LeBom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        SniffCase{"Utf8Bom", "\xEF\xBB\xBFhi", std::string(kText)},
        SniffCase{"Utf8BomBeforeBinaryBytes", "\xEF\xBB\xBF\x01", std::string(kText)},
        SniffCase{"BomNeedsFourBytes", "\xFE\xFF\0"s, std::string(kBinary)},
        SniffCase{"ShortBomIsJustText", "\xFF\xFE", std::string(kText)},
        SniffCase{"Icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        SniffCase{"Cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
        SniffCase{"Bmp", "BM\x36\x04\0\0"s, "image/bmp"},
        SniffCase{"Gif87a", "GIF87a\x01\0"s, "image/gif"},
        SniffCase{"Gif89a", "GIF89a\x01\0"s, "image/gif"},
        SniffCase{"GifOtherVersion", "GIF88a", std::string(kText)},
        SniffCase{"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        SniffCase{"WebpNeedsVp", "RIFF\x24\0\0\0WEBPXX"s, std::string(kBinary)},
        SniffCase{"Png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
        SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        SniffCase{"Aiff",
                  "FORM\0\0\0\x10"
                  "AIFF"s,
                  "audio/aiff"},
        SniffCase{"Id3", "ID3\x03\0\0\0\0\0\0"s, "audio/mpeg"},
        SniffCase{"Ogg", "OggS\0\x02"s, "application/ogg"},
        SniffCase{"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
        SniffCase{"Avi",
                  "RIFF\x10\0\0\0"
                  "AVI LIST"s,
                  "video/avi"},
        SniffCase{"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        SniffCase{"RiffOfAnotherKind",
                  "RIFF\x24\0\0\0"
                  "CDXA"s,
                  std::string(kBinary)},
        // Formats the rules leave out fall through to the byte test.
        SniffCase{"Mp3FrameWithoutId3", "\xFF\xFB\x90\x64", std::string(kText)},
        SniffCase{"SunAudio", ".snd header", std::string(kText)},
        SniffCase{"Mp4MajorBrand", ftyp(0x18, "mp42\0\0\0\0mp42isom"s), "video/mp4"},
        SniffCase{"Mp4CompatibleBrand", ftyp(0x18, "isom\0\0\x02\0iso2mp41"s), "video/mp4"},
        SniffCase{"Mp4BrandInVersionDoesNotCount", ftyp(0x10, "isommp41"s), std::string(kBinary)},
        SniffCase{"Mp4BrandPastTheBox", ftyp(0x10, "isom\0\0\0\0mp41"s), std::string(kBinary)},
        SniffCase{"Mp4BoxLargerThanData", ftyp(0x40, "mp42\0\0\0\0"s), std::string(kBinary)},
        SniffCase{"Mp4BoxSizeNotFourAligned", ftyp(0x0E, "mp42\0\0"s), std::string(kBinary)},
        SniffCase{"Mp4OtherBox", "\0\0\0\x10moovmp42\0\0\0\0"s, std::string(kBinary)},
        SniffCase{"Mp4TooShort", ftyp(0x0B, "mp4"s), std::string(kBinary)},
        SniffCase{"QuickTime", ftyp(0x14, "qt  \0\0\0\0qt  "s), std::string(kBinary)},
        // Image signatures come first: a 256-byte box size reads as an icon header.
        SniffCase{"Mp4BoxOf256BytesIsIcon", "\0\0\x01\0ftypmp42"s + std::string(244, '\0'),
                  "image/x-icon"},
        SniffCase{"Webm", ebml("webm"), "video/webm"},
        SniffCase{"WebmPaddedDocType", ebml("\0webm"s), "video/webm"},
        SniffCase{"Matroska", ebml("matroska"), std::string(kBinary)},
        SniffCase{"WebmDocTypeTooFarIn",
                  "\x1A\x45\xDF\xA3"s + std::string(40, '\x01') + "\x42\x82\x84webm\x42\x87",
                  std::string(kBinary)},
        SniffCase{"EmbeddedOpenType", std::string(34, '\x01') + "LP\x01",
                  "application/vnd.ms-fontobject"},
        SniffCase{"FontOutranksArchive", "PK\x03\x04"s + std::string(30, 'a') + "LP",
                  "application/vnd.ms-fontobject"},
        SniffCase{"TrueType", "\0\x01\0\0\0\x10"s, "font/ttf"},
        SniffCase{"OpenType", "OTTO\0\x0A"s, "font/otf"},
        SniffCase{"FontCollection", "ttcf\0\x01"s, "font/collection"},
        SniffCase{"Woff", "wOFF\0\x01\0\0"s, "font/woff"},
        SniffCase{"Woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
        SniffCase{"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        SniffCase{"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
        SniffCase{"EmptyZip", "PK\x05\x06\0\0"s, std::string(kBinary)},
        SniffCase{"Rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
        SniffCase{"Rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        SniffCase{"Wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        SniffCase{"Empty", "", std::string(kText)},
        SniffCase{"OnlyWhiteSpace", " \t\r\n\f", std::string(kText)},
        SniffCase{"Utf8Text", "caf\xC3\xA9 \xE2\x82\xAC", std::string(kText)},
        SniffCase{"EscapeIsText", "\x1B[1mbold\x1B[0m", std::string(kText)},
        SniffCase{"VerticalTabIsNotWhiteSpace", "\x0B<html>", std::string(kBinary)},
        SniffCase{"NulByte", "ab\0cd"s, std::string(kBinary)},
        SniffCase{"HtmlBeforeBinaryBytes", "<p>\0\0"s, std::string(kHtml)},
        SniffCase{"BinaryAfterFirst512", std::string(512, 'a') + '\0', std::string(kText)},
        SniffCase{"BinaryInLastCountedByte", std::string(511, 'a') + '\0', std::string(kBinary)},
        SniffCase{"TagCloseAfterFirst512", std::string(510, ' ') + "<P>", std::string(kText)}),
    [](const auto& test_info) { return test_info.param.name; });

// These box sizes take more than the last size byte, so ftyp() cannot build them.
TEST(DetectContentType, Mp4BoxCountsOnlyTheFirst512Bytes) {
  std::string box = "\0\0\x04\0ftypisom\0\0\0\0"s;  // 1024 bytes
  // The 16 header bytes plus 496 fill exactly the 512 bytes that count.
  std::string seen = box + std::string(496, 'x');
  // The brand starts at index 512, just out of reach, although the data holds the full 1024 bytes
  // the box claims. The answer is binary because of the NULs in the header.
  EXPECT_EQ(DetectContentType(seen + "mp41" + std::string(1024 - seen.size() - 4, 'x')), kBinary);

  // 0x01FC is 508, which is 16 header bytes, 488 of filler and 4 for the brand. The brand
  // therefore takes bytes 504 to 507, inside the limit. The literal is split after \xFC because
  // the 'f' of "ftyp" is a hex digit.
  std::string whole =
      "\0\0\x01\xFC"
      "ftypisom\0\0\0\0"s +
      std::string(488, 'x') + "mp41";  // a 508-byte box
  // The extra text takes the input to 522 bytes, so data running past the limit does no harm as
  // long as the box itself ends before it.
  EXPECT_EQ(DetectContentType(whole + "trailing bytes"), "video/mp4");
}

TEST(DetectContentType, BinaryBytesAreExactlyTheControlsThatTextAvoids) {
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The gaps between the ranges are tab, line feed, form feed, carriage return and escape, which
    // count as text. So does every byte from 0x20 up, including 0x7F and bytes that are not valid
    // UTF-8 here.
    bool binary = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    // The letter in front keeps the tested byte from being leading white space or the start of a
    // signature.
    EXPECT_EQ(DetectContentType("a"s + static_cast<char>(b) + "b"), binary ? kBinary : kText);
  }
}

}  // namespace
}  // namespace quillon::http
