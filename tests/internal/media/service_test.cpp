/*
 * Checks upload and delete of the media service against an in-memory store, with the real ffmpeg
 * doing the conversions. The service writes through the store's interface, and the tests then read
 * the store's public map and removal list to see what arrived there, next to the response or error
 * returned. Each test starts with a new store and service; within a test the store is cleared or
 * refilled by hand wherever earlier objects would disturb a count.
 */
#include "internal/media/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/media/image.hpp"
#include "platform/context.hpp"

namespace quillon::media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// An in-memory store that records every call; Put fails from call number `fail_put_at` on.
class FakeStorage final : public ObjectStorage {
 public:
  struct Stored {
    std::string bytes, content_type;
  };
  // The transparent comparator lets find take a string_view key without building a string.
  std::map<std::string, Stored, std::less<>> objects;
  std::vector<std::string> removed;
  std::optional<int> fail_put_at;
  int puts = 0;

  // This and the next two report a missing object whatever the map holds, so code under test that
  // looked before removing would fail here.
  Result<Object> Get(const Context&, std::string_view) override {
    return std::unexpected(ErrObjectNotFound);
  }
  Result<Object> GetRange(const Context&, std::string_view, std::int64_t, std::int64_t) override {
    return std::unexpected(ErrObjectNotFound);
  }
  Result<ObjectInfo> Stat(const Context&, std::string_view) override {
    return std::unexpected(ErrObjectNotFound);
  }
  Result<void> Put(const Context&, std::string_view key, http::BodyReader& body, std::int64_t size,
                   std::string_view content_type) override {
    // The count only moves while fail_put_at is set, because the && stops before ++puts otherwise.
    // Puts made before a test sets it are not counted.
    if (fail_put_at && ++puts >= *fail_put_at) return Fail("store is down");
    auto bytes = http::ReadAll(body);
    if (!bytes) return std::unexpected(bytes.error());
    // Holds the service to the true length, which matters after a conversion, when the stored size
    // differs from the uploaded one.
    if (static_cast<std::int64_t>(bytes->size()) != size) return Fail("size does not match body");
    objects[std::string(key)] = {*bytes, std::string(content_type)};
    return {};
  }
  // Only successful removals are recorded, so an empty list means that nothing was deleted.
  Result<void> Remove(const Context&, std::string_view key) override {
    auto it = objects.find(key);
    if (it == objects.end()) return std::unexpected(ErrObjectNotFound);
    removed.emplace_back(key);
    objects.erase(it);
    return {};
  }
};

// Reads the picture from ffmpeg's stdout. If anything goes wrong the result is empty, so tests
// that need the picture assert on that first.
std::string makePng() {
  FILE* p = ::popen(
      "ffmpeg -v error -f lavfi -i color=red:s=16x16 -frames:v 1 -f image2pipe -vcodec png - "
      "2>/dev/null",
      "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class MediaService : public ::testing::Test {
 protected:
  // Declared before the service, which is given its address: members are destroyed in reverse
  // order, so the store outlives it.
  FakeStorage store;
  // The base ends in a slash, and the URLs expected below still have just one before the folder.
  std::unique_ptr<Service> svc = NewMediaService({.Storage = &store, .PublicBaseURL = "/uploads/"});
  Context ctx;
  const std::string png = makePng();
  // Just the signature and 60 zero bytes. The count is given explicitly because a literal with
  // zero bytes would end at the first one.
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(60, '\0');
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
};

TEST_F(MediaService, UploadStoresEachFileByFolderRules) {
  ASSERT_FALSE(png.empty()) << "ffmpeg could not make the fixture";
  // Supplies real WebP bytes for the case that must be stored without another conversion.
  auto webp = ConvertToWebp(png, "red.png");
  ASSERT_TRUE(webp) << webp.error().Message();
  struct Case {
    std::string folder, file, content, declared;
    std::string ext, mime;
    bool converted;
  };
  // The declared type never decides: a PDF sent as text/plain is stored as application/pdf.
  // Pictures turn into WebP unless they are WebP already, while the zip and the PDF keep their
  // bytes.
  const Case cases[] = {
      {"photos", "dir/Red.PNG", png, "image/png", ".webp", "image/webp", true},
      {"sertificates", "red.png", png, "", ".webp", "image/webp", true},
      {"photos", "already.webp", *webp, "", ".webp", "image/webp", false},
      {"source-code", "app.zip", zip, "application/x-made-up", ".zip", "application/zip", false},
      {"documents", "cv.pdf", pdf, "text/plain", ".pdf", "application/pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.file);
    auto got = svc->Upload(ctx, {MemoryFile(c.file, c.declared, c.content)}, c.folder);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    const MediaResponse& m = (*got)[0];
    // The extension starts with a dot, so the backslash in front makes it literal, as in
    // [0-9a-f]{12}\.webp.
    EXPECT_THAT(m.Name, MatchesRegex("[0-9a-f]{12}\\" + c.ext));
    EXPECT_EQ(m.Url, "/uploads/" + c.folder + "/" + m.Name);
    EXPECT_EQ(m.OriginalName, c.file);
    EXPECT_EQ(m.MimeType, c.mime);
    const auto& stored = store.objects.at(c.folder + "/" + m.Name);
    EXPECT_EQ(stored.content_type, c.mime);
    // The size reported is that of the stored bytes, which for a converted picture is not the size
    // uploaded.
    EXPECT_EQ(m.Size, static_cast<std::int64_t>(stored.bytes.size()));
    if (c.converted) {
      EXPECT_EQ(stored.bytes.compare(0, 4, "RIFF"), 0);
      EXPECT_EQ(stored.bytes.compare(8, 4, "WEBP"), 0);
    } else {
      EXPECT_EQ(stored.bytes, c.content);
    }
  }
}

TEST_F(MediaService, UploadKeepsOrderAndStopsAtTheFailingFile) {
  auto ok =
      svc->Upload(ctx, {MemoryFile("a.pdf", "", pdf), MemoryFile("b.pdf", "", pdf)}, "documents");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].OriginalName, "a.pdf");
  EXPECT_EQ((*ok)[1].OriginalName, "b.pdf");
  store.objects.clear();

  auto bad =
      svc->Upload(ctx, {MemoryFile("a.pdf", "", pdf), MemoryFile("b.exe", "", "MZ")}, "documents");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrUnsupportedType));
  EXPECT_EQ(store.objects.size(), 1u);  // the first file stays: nothing is rolled back
  store.objects.clear();

  // Counting starts here, so of the next two files a.pdf is put 1 and succeeds, and b.pdf is put 2
  // and fails.
  store.fail_put_at = 2;
  auto down =
      svc->Upload(ctx, {MemoryFile("a.pdf", "", pdf), MemoryFile("b.pdf", "", pdf)}, "documents");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "store is down");
  EXPECT_EQ(store.objects.size(), 1u);
}

TEST_F(MediaService, UploadRefusesUnknownFoldersEmptyListsAndBadFiles) {
  auto folder = svc->Upload(ctx, {MemoryFile("a.pdf", "", pdf)}, "secrets");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(Is(folder.error(), ErrInvalidFolder));
  auto none = svc->Upload(ctx, {}, "documents");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoFile));
  auto mismatch = svc->Upload(ctx, {MemoryFile("fake.png", "image/png", pdf)}, "photos");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), ErrContentMismatch));
  // Begins with the full PNG signature, but only junk follows it.
  auto broken =
      svc->Upload(ctx, {MemoryFile("broken.png", "", "\x89PNG\r\n\x1a\n junk")}, "photos");
  ASSERT_FALSE(broken);  // conversion failure comes back as an error, nothing stored
  EXPECT_THAT(store.objects, IsEmpty());
}

TEST_F(MediaService, ConversionsRunUnderTheMemoryBoundItWasGiven) {
  ASSERT_FALSE(png.empty()) << "ffmpeg could not make the fixture";
  // Too little room for ffmpeg even to start: the upload fails as any conversion failure does.
  auto tight =
      NewMediaService({.Storage = &store, .PublicBaseURL = "/uploads", .ConvertMemory = 8 << 20});
  // Both services write to the same store, so it is checked for emptiness before the other one
  // uploads the same picture without the tight bound.
  auto failed = tight->Upload(ctx, {MemoryFile("red.png", "", png)}, "photos");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              ::testing::StartsWith("media: ffmpeg webp conversion failed: "));
  EXPECT_THAT(store.objects, IsEmpty());
  EXPECT_TRUE(svc->Upload(ctx, {MemoryFile("red.png", "", png)}, "photos"));
}

TEST_F(MediaService, DeleteRebuildsTheKeyFromAKnownFolderAndOnePlainName) {
  struct Case {
    std::string path;
    std::optional<std::string> removes;  // key removed, or none
    std::optional<Error> err;
  };
  // Outer blanks and slashes are dropped, then one leading "uploads/", matched in exact case,
  // while the folder name ignores case. "/uploads/uploads/photos/a.webp" leaves "uploads" as the
  // folder, and that is unknown. The folder is judged before the name, or this would fail for the
  // slash in "photos/a.webp" instead. With no folder or no name left, as in "a.webp", the file
  // name is at fault.
  const Case cases[] = {
      {"/uploads/photos/a.webp", "photos/a.webp", std::nullopt},
      {"uploads/photos/a.webp", "photos/a.webp", std::nullopt},
      {"  /photos/a.webp/ ", "photos/a.webp", std::nullopt},
      {"/uploads/PHOTOS/a.webp", "photos/a.webp", std::nullopt},
      {"/uploads/photos/../icon/a.webp", std::nullopt, ErrInvalidFilename},
      {"/uploads/photos/..a.webp", std::nullopt, ErrInvalidFilename},
      {"/uploads/photos/x/a.webp", std::nullopt, ErrInvalidFilename},
      {"/uploads/photos/x\\a.webp", std::nullopt, ErrInvalidFilename},
      {"/uploads/photos/", std::nullopt, ErrInvalidFilename},
      {"a.webp", std::nullopt, ErrInvalidFilename},
      {"/uploads/secrets/a.webp", std::nullopt, ErrInvalidFolder},
      {"/uploads/uploads/photos/a.webp", std::nullopt, ErrInvalidFolder},
      {"/Uploads/photos/a.webp", std::nullopt, ErrInvalidFolder},
      {"/uploads/photos/missing.webp", std::nullopt, ErrObjectNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Refilled for each case, since a successful one empties part of it. The object under icon
    // gives the path with ".." something real to hit if it were followed.
    store.objects = {{"photos/a.webp", {"x", "image/webp"}}, {"icon/a.webp", {"y", "image/webp"}}};
    store.removed.clear();
    auto got = svc->Delete(ctx, c.path);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), *c.err)) << got.error().Message();
      EXPECT_THAT(store.removed, IsEmpty());
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      // Exactly one key may go, so removing a second object would fail as well.
      EXPECT_THAT(store.removed, ElementsAre(*c.removes));
    }
  }
}

}  // namespace
}  // namespace quillon::media
