#include "internal/media/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/media/folders.hpp"
#include "platform/http/multipart.hpp"
#include "support/recorder.hpp"

namespace quillon::media {
namespace {

http::Form parse(const std::string& parts) {
  auto body = http::StringBody(parts + "--b--\r\n");
  auto form = http::ParseMultipartForm(*body, "multipart/form-data; boundary=b", maxUploadMemory);
  if (!form) throw std::runtime_error(form.error().Message());
  return std::move(*form);
}

TEST(ReadUploadFiles, TakesNamedFilePartsInOrderWithTheirLastPathElement) {
  http::Form form = parse(
      "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\a.pdf\"\r\n"
      "Content-Type: application/x-sent\r\n\r\n%PDF-1.4 a\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"other\"; filename=\"x.pdf\"\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno name\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up/b.zip\"\r\n\r\nPK\r\n");
  auto files = readUploadFiles(form);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].OriginalName, "a.pdf");
  EXPECT_EQ((*files)[0].MimeType, "application/x-sent");
  EXPECT_EQ((*files)[0].Size, 10);
  EXPECT_EQ((*files)[0].Head, "%PDF-1.4 a");
  EXPECT_EQ((*files)[1].OriginalName, "b.zip");
  EXPECT_EQ((*files)[1].MimeType, "");
  auto reader = (*files)[1].Open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(*http::ReadAll(**reader), "PK");
}

TEST(ReadUploadFiles, WithoutAFilePartIsNoFile) {
  http::Form form = parse("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n");
  auto files = readUploadFiles(form);
  ASSERT_FALSE(files);
  EXPECT_TRUE(Is(files.error(), ErrNoFile));
}

TEST(WriteMediaError, MapsKnownErrorsAndHidesTheRest) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {Wrap(ErrObjectNotFound, "remove"), 404, "media: object not found\n"},
      {ErrNoFile, 400, "no file provided\n"},
      {Wrap(ErrFileTooBig, "photos"), 400, "file size is too big\n"},
      {ErrInvalidFilename, 400, "invalid file name\n"},
      {Error("ffmpeg: exit status 1"), 500, "Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    testing::Recorder w;
    writeMediaError(w, c.err);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
}

}  // namespace
}  // namespace quillon::media
