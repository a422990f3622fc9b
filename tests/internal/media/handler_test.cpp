/*
 * Exercises the HTTP side of media: files are read out of a multipart form, errors and content
 * types become responses, and stored objects are served. The serving tests send requests through
 * the public router to the handler, which reads from an in-memory store that records the keys it
 * was asked for, so a test can check both the answer and the store traffic behind it. Those
 * records grow during a test, so loops that count calls clear them first. The last test drives the
 * memory of recently served objects with made-up times.
 */
#include "internal/media/handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "internal/media/folders.hpp"
#include "internal/media/service.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/router.hpp"
#include "support/log_capture.hpp"
#include "support/recorder.hpp"

namespace quillon::media {
namespace {

// Adds the closing boundary, so callers pass whole parts, each starting with --b and ending in a
// line break. It throws because gtest's ASSERT macros cannot be used in a function that returns a
// value.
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
  // Two of the five parts count: `note` and `other` have the wrong field name, and the fourth part
  // has the right name but no filename, which makes it a text value. On the wire the first
  // filename has doubled backslashes, which the quoted form reduces to C:\dir\a.pdf, and its last
  // element is a.pdf.
  auto files = readUploadFiles(form);
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].OriginalName, "a.pdf");
  EXPECT_EQ((*files)[0].MimeType, "application/x-sent");
  // Eight bytes of "%PDF-1.4", a space and an "a"; the line break before the next boundary is not
  // part of the file. A file this short fits into Head completely.
  EXPECT_EQ((*files)[0].Size, 10);
  EXPECT_EQ((*files)[0].Head, "%PDF-1.4 a");
  EXPECT_EQ((*files)[1].OriginalName, "b.zip");
  // A part without a Content-Type stays without one; no default type is filled in.
  EXPECT_EQ((*files)[1].MimeType, "");
  auto reader = (*files)[1].Open();
  ASSERT_TRUE(reader);
  EXPECT_EQ(*http::ReadAll(**reader), "PK");
}

TEST(ReadUploadFiles, WithoutAFilePartIsNoFile) {
  http::Form form = parse("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n");
  // A text value named "file" is not an upload, and finding no upload is an error, not an empty
  // list.
  auto files = readUploadFiles(form);
  ASSERT_FALSE(files);
  EXPECT_TRUE(Is(files.error(), ErrNoFile));
}

TEST(WriteMediaError, MapsKnownErrorsAndHidesTheRestFromTheClientButNotTheLog) {
  struct Case {
    Error err;
    int status;
    std::string body;
    std::vector<std::string> logged;
  };
  // Known errors are recognised through Wrap, and the client gets the known error's own text
  // without the added context: "photos" is missing from the body of the third row. These rows log
  // nothing. The others get a fixed 500 text while the full message goes to the log.
  const Case cases[] = {
      {Wrap(ErrObjectNotFound, "remove"), 404, "media: object not found\n", {}},
      {ErrNoFile, 400, "no file provided\n", {}},
      {Wrap(ErrFileTooBig, "photos"), 400, "file size is too big\n", {}},
      {ErrInvalidFilename, 400, "invalid file name\n", {}},
      {Error("ffmpeg: exit status 1"),
       500,
       "Internal Server Error\n",
       {"media: ffmpeg: exit status 1"}},
      {Error("put photos/a.webp: 500 InternalError: We encountered an internal error"),
       500,
       "Internal Server Error\n",
       {"media: put photos/a.webp: 500 InternalError: We encountered an internal error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    // A new recorder and log capture for each row keep output of one case out of the next.
    testing::Recorder w;
    testing::LogCapture log;
    writeMediaError(w, c.err);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(log.Messages(), c.logged);
  }
}

struct TypeCase {
  std::string_view name, content_type;
  bool sandboxed;
};
class UploadHeadersTest : public ::testing::TestWithParam<TypeCase> {};
TEST_P(UploadHeadersTest, SandboxOnlyWhatRunsAsAPage) {
  http::Headers h;
  SetUploadHeaders(h, GetParam().content_type);
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  // Get gives an empty string for a header that was not set, so the second value means that no
  // policy was sent.
  EXPECT_EQ(h.Get("Content-Security-Policy"), GetParam().sandboxed ? kSandboxPolicy : "");
}
// The type is what stands before the semicolon, without surrounding spaces and in any case, so
// text/html as a parameter does not count. A comma separates several types, and one page type
// among them is enough. The match covers the whole type: text/htmlx is a different one, and
// application/xml-dtd neither equals an XML type nor ends in +xml.
INSTANTIATE_TEST_SUITE_P(
    Media, UploadHeadersTest,
    ::testing::Values(
        TypeCase{"StoredHtml", "text/html; charset=utf-8", true},
        TypeCase{"UpperCaseSpacedHtml", " TEXT/HTML ;charset=utf-8", true},
        TypeCase{"Svg", "image/svg+xml", true},
        TypeCase{"SvgMixedCase", "Image/SVG+XML; charset=utf-8", true},
        TypeCase{"Xhtml", "application/xhtml+xml", true},
        TypeCase{"TextXml", "text/xml; charset=utf-8", true},
        TypeCase{"ApplicationXml", "application/xml", true},
        TypeCase{"AnyPlusXml", "application/atom+xml", true}, TypeCase{"Xsl", "text/xsl", true},
        TypeCase{"HtmlAmongSeveral", "text/plain, text/html", true},
        TypeCase{"Pdf", "application/pdf", false}, TypeCase{"Webp", "image/webp", false},
        TypeCase{"Icon", "image/x-icon", false}, TypeCase{"Zip", "application/zip", false},
        TypeCase{"PlainText", "text/plain; charset=utf-8", false},
        TypeCase{"HtmlAsAParameterOnly", "text/plain; x=text/html", false},
        TypeCase{"LongerSubtype", "text/htmlx", false},
        TypeCase{"XmlWithoutThePlus", "application/xml-dtd", false},
        TypeCase{"Unnamed", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

// Stored objects carry this tag and date unless a test says otherwise.
constexpr std::string_view kTag = R"("0a1b2c")";
// The next constant is the same instant as an HTTP date, and the ModifiedSince row further down
// uses the second before it, so all three have to change together.
const std::chrono::sys_seconds kStoredAt{std::chrono::seconds(1700000000)};
constexpr std::string_view kStoredAtText = "Tue, 14 Nov 2023 22:13:20 GMT";

// Hands out what `objects` holds; the key "broken" fails as an unreachable store would.
class FakeStorage final : public ObjectStorage {
 public:
  // The tag comes last and has a default, so most entries give just type and bytes. Its quotes are
  // part of the value, and a test can pass a tag without them.
  struct Stored {
    std::string content_type, bytes;
    std::string etag = std::string(kTag);
  };
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, Stored, std::less<>> objects;
  std::vector<std::string> asked;   // every key Get was called with, in order
  std::vector<std::string> stated;  // every key Stat was called with, in order
  std::vector<std::string> ranged;  // every GetRange as "key first-last", in order

  Result<Object> Get(const Context& ctx, std::string_view key) override {
    // Recorded before the lookup, so a request for a missing or broken key is seen as well.
    asked.emplace_back(key);
    auto info = lookup(ctx, key);
    if (!info) return std::unexpected(info.error());
    // The reader owns a copy of the bytes, so a body stays readable even if a test replaces
    // `objects` afterwards.
    return Object{*info, std::make_unique<reader>(objects.find(key)->second.bytes)};
  }
  Result<Object> GetRange(const Context& ctx, std::string_view key, std::int64_t first,
                          std::int64_t last) override {
    ranged.push_back(std::string(key) + " " + std::to_string(first) + "-" + std::to_string(last));
    auto info = lookup(ctx, key);
    if (!info) return std::unexpected(info.error());
    const std::string& bytes = objects.find(key)->second.bytes;
    // `last` is inclusive, as in an HTTP Range header: for 1000 bytes the highest valid value is
    // 999. A handler that passes on an unchecked range gets an error here, not a shortened body.
    if (first < 0 || last < first || last >= info->Size) return Fail("range outside the object");
    // The extra one accounts for the inclusive end: 990 to 999 is 10 bytes.
    return Object{*info, std::make_unique<reader>(bytes.substr(first, last - first + 1))};
  }
  Result<ObjectInfo> Stat(const Context& ctx, std::string_view key) override {
    stated.emplace_back(key);
    return lookup(ctx, key);
  }
  // Serving only reads, so any write that reaches this fake comes back as an error.
  Result<void> Put(const Context&, std::string_view, http::BodyReader&, std::int64_t,
                   std::string_view) override {
    return std::unexpected(Error("read-only"));
  }
  Result<void> Remove(const Context&, std::string_view) override {
    return std::unexpected(Error("read-only"));
  }

 private:
  Result<ObjectInfo> lookup(const Context&, std::string_view key) const {
    // Tested before the map, so a store failure needs no setup and stays distinct from a missing
    // object.
    if (key == "broken") return std::unexpected(Error("connection refused"));
    auto it = objects.find(key);
    if (it == objects.end()) return std::unexpected(ErrObjectNotFound);
    return ObjectInfo{it->second.content_type, static_cast<std::int64_t>(it->second.bytes.size()),
                      it->second.etag, kStoredAt};
  }

  // Object is given a unique_ptr, while the body from StringBody is held in a shared_ptr, so this
  // wrapper owns that body and passes the reads on.
  struct reader final : http::BodyReader {
    explicit reader(std::string bytes) : body(http::StringBody(std::move(bytes))) {}
    Result<std::size_t> Read(std::span<char> buf) override { return body->Read(buf); }
    std::shared_ptr<http::BodyReader> body;
  };
};

// The serving routes through the real public router.
class Serve : public ::testing::Test {
 protected:
  Serve()
      : service_({.Storage = &storage_, .PublicBaseURL = std::string(kPublicBaseURL)}),
        handler_(api_, public_, {.Config = &config_, .Service = &service_, .Storage = &storage_}) {}

  // Sends one request through the router and returns what was written. The target goes in as
  // given, with its percent escapes. Each call has its own recorder, but the handler and the store
  // live as long as the test, so what an earlier request left behind can affect a later one.
  testing::Recorder get(std::string_view target, std::string method = "GET",
                        const http::Headers& headers = {}) {
    testing::Recorder w;
    http::Request r = testing::NewRequest(std::move(method), target);
    r.Header = headers;
    public_.ServeHTTP(w, r);
    return w;
  }

  // Members are built in this order whatever the constructor's list says. The service and the
  // handler take pointers or references to the members above them, so the handler stays last and
  // is also destroyed first.
  config::Config config_;
  FakeStorage storage_;
  Service service_;
  http::Router api_, public_;
  Handler handler_;
};

TEST_F(Serve, EveryAnswerIsNosniffAndOnlyPagesAreSandboxed) {
  // Long enough that the body check at the end covers both the bytes read ahead to name the type
  // and those that follow them.
  const std::string page = "<!DOCTYPE html><p>" + std::string(1000, 'x') + "</p>";
  storage_.objects = {{"documents/a.html", {"text/html; charset=utf-8", page}},
                      {"icon/a.svg", {"image/svg+xml", "<svg/>"}},
                      {"documents/a.pdf", {"application/pdf", "%PDF-1.4\n"}},
                      {"photos/a.webp", {"image/webp", "RIFF....WEBPVP8 "}},
                      // Stored without a type: it is named from the first bytes, as the server
                      // would, and the policy follows that type.
                      {"raw/page", {"", page}},
                      {"raw/doc", {"", "%PDF-1.7\n"}}};
  struct Case {
    std::string target;
    int status;
    std::string type;
    bool sandboxed;
  };
  // The last three rows are refused with 403: two dots inside a file name are enough for that, and
  // neither the bare prefix nor an index page is served. Error answers are plain text even for an
  // .html target, so they carry no sandbox policy.
  for (const Case& c : {
           Case{"/uploads/documents/a.html", 200, "text/html; charset=utf-8", true},
           Case{"/uploads/icon/a.svg", 200, "image/svg+xml", true},
           Case{"/uploads/documents/a.pdf", 200, "application/pdf", false},
           Case{"/uploads/photos/a.webp", 200, "image/webp", false},
           Case{"/uploads/raw/page", 200, "text/html; charset=utf-8", true},
           Case{"/uploads/raw/doc", 200, "application/pdf", false},
           Case{"/uploads/documents/missing.html", 404, "text/plain; charset=utf-8", false},
           Case{"/uploads/broken", 500, "text/plain; charset=utf-8", false},
           Case{"/uploads/documents/a..html", 403, "text/plain; charset=utf-8", false},
           Case{"/uploads", 403, "text/plain; charset=utf-8", false},
           Case{"/uploads/index.html", 403, "text/plain; charset=utf-8", false},
       }) {
    SCOPED_TRACE(c.target);
    testing::Recorder w = get(c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.type);
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.SentHeader().Get("Content-Security-Policy"), c.sandboxed ? kSandboxPolicy : "");
  }
  EXPECT_EQ(get("/uploads/raw/page").Body(), page) << "the bytes read to name the type were lost";
  EXPECT_EQ(get("/uploads/raw/doc").Body(), "%PDF-1.7\n");
}

TEST_F(Serve, AStoreFailureIsLoggedWithItsCause) {
  testing::LogCapture log;
  EXPECT_EQ(get("/uploads/broken").Status(), 500);
  // The line joins the object key, without the /uploads/ prefix, and the store's own error text.
  EXPECT_THAT(log.Messages(), ::testing::ElementsAre("media: serving broken: connection refused"));
}

// The object key is the request path below /uploads/ in its lexical clean form: decoded slashes
// and dots are folded, a trailing slash is dropped, and nothing can climb above the folders.
TEST_F(Serve, AsksTheStoreForTheCleanKey) {
  struct Case {
    std::string target;
    std::string key;  // empty: refused before the store is asked
  };
  // The escape %2F is decoded to a slash before cleaning, so photos%2F%2Fa.webp becomes
  // photos//a.webp and then photos/a.webp. A target that cleans to nothing, such as a lone dot or
  // slash, has no key and is refused. A decoded ".." is refused outright, even in photos/../a,
  // which would not leave the root.
  const Case cases[] = {
      {"/uploads/photos/a.webp", "photos/a.webp"},
      {"/uploads/photos%2F%2Fa.webp", "photos/a.webp"},
      {"/uploads/photos%2F.%2Fa.webp", "photos/a.webp"},
      {"/uploads/photos/%2E/a.webp", "photos/a.webp"},
      {"/uploads/%2Fphotos/a.webp", "photos/a.webp"},
      {"/uploads/photos/", "photos"},
      {"/uploads/photos%2F%2F", "photos"},
      {"/uploads/a/b/c", "a/b/c"},
      {"/uploads/.%2Fa", "a"},
      {"/uploads/%2E", ""},
      {"/uploads/%2F", ""},
      {"/uploads/photos/%2E%2E/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    storage_.asked.clear();
    const testing::Recorder w = get(c.target);
    if (c.key.empty()) {
      EXPECT_EQ(w.Status(), 403);
      EXPECT_THAT(storage_.asked, ::testing::IsEmpty());
    } else {
      // The store holds nothing in this test, so the answer itself is not checked, just the key
      // that was asked for.
      EXPECT_THAT(storage_.asked, ::testing::ElementsAre(c.key));
    }
  }
}

// A HEAD answers what the GET would, from the object's metadata: the store is asked for the bytes
// only when the type must be named from them.
TEST_F(Serve, HeadAnswersAsGetWithoutFetchingTheObject) {
  const std::string page = "<!DOCTYPE html><p>hello</p>";
  storage_.objects = {{"photos/a.webp", {"image/webp", std::string(300000, 'w')}},
                      {"documents/a.html", {"text/html; charset=utf-8", page}},
                      {"raw/page", {"", page}}};
  struct Case {
    std::string target;
    bool fetches;
  };
  for (const Case& c :
       {Case{"/uploads/photos/a.webp", false}, Case{"/uploads/documents/a.html", false},
        Case{"/uploads/raw/page", true}, Case{"/uploads/photos/missing.webp", false},
        Case{"/uploads/broken", false}}) {
    SCOPED_TRACE(c.target);
    // The GET gives the expected answer. The records are cleared after it so that the counts below
    // belong to the HEAD alone.
    const testing::Recorder full = get(c.target);
    storage_.asked.clear();
    storage_.stated.clear();
    const testing::Recorder head = get(c.target, "HEAD");
    EXPECT_EQ(head.Status(), full.Status());
    // All headers are compared, so a header added to GET answers has to appear on HEAD answers as
    // well.
    EXPECT_EQ(head.SentHeader().All(), full.SentHeader().All());
    // substr(9) cuts off "/uploads/". There is exactly one Stat even right after a GET of the same
    // file, so a HEAD without conditions is not answered from memory.
    EXPECT_THAT(storage_.stated, ::testing::ElementsAre(c.target.substr(9)));
    EXPECT_EQ(storage_.asked.size(), c.fetches ? 1u : 0u);
    // A successful HEAD writes no body. For an error the recorder sees the same text as for the
    // GET, and leaving it out is up to the server.
    EXPECT_EQ(head.Body(), head.Status() == 200 ? "" : full.Body());
  }
  EXPECT_EQ(get("/uploads/photos/a.webp", "HEAD").SentHeader().Get("Content-Length"), "300000");

  // The server frames an empty GET answer with length 0 itself; the HEAD has to say it.
  storage_.objects["photos/empty.webp"] = {"image/webp", ""};
  EXPECT_EQ(get("/uploads/photos/empty.webp", "HEAD").SentHeader().Get("Content-Length"), "0");
}

// Conditions and ranges against one stored photo, with what each answer says and what the store
// was asked for: a 304 or a 416 never opens the object, a range asks the store for that range.
TEST_F(Serve, AnswersConditionsAndRangesFromTheStoredValidators) {
  std::string bytes;
  // Byte i is letter i modulo 26, so a slice from the wrong offset is noticed: byte 500 is 'g', as
  // 500 = 19 * 26 + 6, and byte 999 is 'l'.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  storage_.objects = {{"photos/a.webp", {"image/webp", bytes}}};
  const std::string tag(kTag);
  // The defaults describe a plain GET that fetches the whole object. `opened` is about Get alone,
  // so it is false for a range, which goes through GetRange.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string method = "GET";
    int status = 200;
    std::string body;    // "*": the whole object
    std::string range;   // the Content-Range sent
    std::string ranged;  // what GetRange was asked, "" for nothing
    bool opened = true;  // whether Get was called
  };
  const std::string whole = "*";
  // A W/ prefix does not stop If-None-Match from matching. A suffix range counts from the end: -1
  // of 1000 bytes is 999-999, while -0 asks for nothing and, like a start at 1000, gives 416.
  // Ranges that are not honoured, such as several at once, another unit or a stale If-Range tag,
  // give the whole object with 200 and not an error. A HEAD ignores Range.
  const Case cases[] = {
      {"Plain", {}, "GET", 200, whole, "", "", true},
      {"SameTag", {{"If-None-Match", tag}}, "GET", 304, "", "", "", false},
      {"SameTagWeakly", {{"If-None-Match", "W/" + tag}}, "GET", 304, "", "", "", false},
      {"SameTagOnAHead", {{"If-None-Match", tag}}, "HEAD", 304, "", "", "", false},
      {"OtherTag", {{"If-None-Match", R"("other")"}}, "GET", 200, whole, "", "", true},
      {"NotModifiedSince",
       {{"If-Modified-Since", std::string(kStoredAtText)}},
       "GET",
       304,
       "",
       "",
       "",
       false},
      {"ModifiedSince",
       {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       "GET",
       200,
       whole,
       "",
       "",
       true},
      {"FirstByte",
       {{"Range", "bytes=0-0"}},
       "GET",
       206,
       "a",
       "bytes 0-0/1000",
       "photos/a.webp 0-0",
       false},
      {"LastByte",
       {{"Range", "bytes=-1"}},
       "GET",
       206,
       bytes.substr(999),
       "bytes 999-999/1000",
       "photos/a.webp 999-999",
       false},
      {"Tail",
       {{"Range", "bytes=990-"}},
       "GET",
       206,
       bytes.substr(990),
       "bytes 990-999/1000",
       "photos/a.webp 990-999",
       false},
      {"PastTheEnd",
       {{"Range", "bytes=1000-"}},
       "GET",
       416,
       "Range Not Satisfiable\n",
       "bytes */1000",
       "",
       false},
      {"EmptySuffix",
       {{"Range", "bytes=-0"}},
       "GET",
       416,
       "Range Not Satisfiable\n",
       "bytes */1000",
       "",
       false},
      {"Several", {{"Range", "bytes=0-1,5-6"}}, "GET", 200, whole, "", "", true},
      {"OtherUnit", {{"Range", "pages=1-2"}}, "GET", 200, whole, "", "", true},
      {"IfRangeHolds",
       {{"Range", "bytes=500-501"}, {"If-Range", tag}},
       "GET",
       206,
       bytes.substr(500, 2),
       "bytes 500-501/1000",
       "photos/a.webp 500-501",
       false},
      {"IfRangeStale",
       {{"Range", "bytes=500-501"}, {"If-Range", R"("old")"}},
       "GET",
       200,
       whole,
       "",
       "",
       true},
      {"RangeOnAHead", {{"Range", "bytes=0-0"}}, "HEAD", 200, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_.asked.clear();
    // `stated` is neither cleared nor checked in this loop: the first row has served the photo, so
    // a later 304 can come from memory without a Stat.
    storage_.ranged.clear();
    http::Headers h;
    for (const auto& [name, value] : c.fields) h.Add(name, value);
    const testing::Recorder w = get("/uploads/photos/a.webp", c.method, h);
    const http::Headers& sent = w.SentHeader();
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body == whole ? bytes : c.body);
    EXPECT_EQ(sent.Get("Content-Range"), c.range);
    EXPECT_EQ(storage_.ranged,
              c.ranged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ranged});
    EXPECT_EQ(storage_.asked.size(), c.opened ? 1u : 0u);
    EXPECT_EQ(sent.Get("X-Content-Type-Options"), "nosniff");
    // A 416 carries an error text and not the photo, so the checks of the photo's own headers do
    // not apply to it.
    if (c.status == 416) continue;
    EXPECT_EQ(sent.Get("ETag"), tag);
    EXPECT_EQ(sent.Get("Cache-Control"), "public, max-age=31536000, immutable");
    if (c.status == 304) {
      EXPECT_EQ(sent.Get("Last-Modified"), "") << "the tag says it already";
      continue;
    }
    EXPECT_EQ(sent.Get("Last-Modified"), kStoredAtText);
    EXPECT_EQ(sent.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(sent.Get("Content-Type"), "image/webp");
    // A HEAD reports the full 1000 although its body is empty, and a range reports the length of
    // its slice, such as 10 for 990-999.
    const std::size_t length = c.body == whole || c.method == "HEAD" ? bytes.size() : c.body.size();
    EXPECT_EQ(sent.Get("Content-Length"), std::to_string(length));
  }
}

TEST_F(Serve, ATagTheStoreMangledIsNoValidatorAndAnUnnamedTypeNoRange) {
  const std::string page = "<!DOCTYPE html><p>hello</p>";
  // The third value is a tag without its quotes. It is not sent as an ETag, and a client that
  // repeats the same text gets the file and not a 304. The date still serves as a validator.
  storage_.objects = {{"photos/a.webp", {"image/webp", "RIFF", "0a1b2c"}},
                      {"raw/page", {"", page}}};
  http::Headers same_tag;
  same_tag.Add("If-None-Match", "0a1b2c");
  const testing::Recorder unquoted = get("/uploads/photos/a.webp", "GET", same_tag);
  EXPECT_EQ(unquoted.Status(), 200);
  EXPECT_EQ(unquoted.SentHeader().Get("ETag"), "");
  EXPECT_EQ(unquoted.SentHeader().Get("Last-Modified"), kStoredAtText);

  // The type of an unnamed object comes from its first bytes, so it is always served whole.
  http::Headers range;
  range.Add("Range", "bytes=5-9");
  const testing::Recorder raw = get("/uploads/raw/page", "GET", range);
  EXPECT_EQ(raw.Status(), 200);
  EXPECT_EQ(raw.Body(), page);
  EXPECT_EQ(raw.SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  // With no Accept-Ranges header the client is not told that ranges work for this object.
  EXPECT_EQ(raw.SentHeader().Get("Accept-Ranges"), "");
  EXPECT_THAT(storage_.ranged, ::testing::IsEmpty());
}

// A revalidation of a file served a moment ago is answered from what the store said then; one
// the store would not answer 304, or after the entry expired, asks the store again.
TEST_F(Serve, ARevalidationOfARecentlyServedFileSkipsTheStore) {
  storage_.objects = {{"photos/a.webp", {"image/webp", "RIFF...."}}};
  ASSERT_EQ(get("/uploads/photos/a.webp").Status(), 200);
  // `stated` is not cleared, so finding it empty below also shows that the first GET needed no
  // Stat: what is remembered came with the object itself.
  storage_.asked.clear();
  http::Headers same;
  same.Add("If-None-Match", std::string(kTag));
  const testing::Recorder again = get("/uploads/photos/a.webp", "GET", same);
  EXPECT_EQ(again.Status(), 304);
  EXPECT_EQ(again.SentHeader().Get("ETag"), kTag);
  EXPECT_THAT(storage_.stated, ::testing::IsEmpty());
  EXPECT_THAT(storage_.asked, ::testing::IsEmpty());

  http::Headers other;
  other.Add("If-None-Match", R"("other")");
  // The remembered tag does not match, so memory cannot answer with a 304 and the store is asked,
  // starting with a single Stat.
  EXPECT_EQ(get("/uploads/photos/a.webp", "GET", other).Status(), 200);
  EXPECT_THAT(storage_.stated, ::testing::ElementsAre("photos/a.webp"));
  // Never served: the store is asked, and a missing file is 404 whatever the client holds.
  EXPECT_EQ(get("/uploads/photos/b.webp", "GET", same).Status(), 404);
}

TEST(KnownObjects, ForgetsAnEntryWhenItExpiresAndStaysBounded) {
  KnownObjects known;
  // The caller passes the time to both Keep and Find, so expiry is tested without sleeping.
  const auto t0 = KnownObjects::Clock::time_point{} + std::chrono::hours(1);
  known.Keep("photos/a.webp", {"image/webp", 4, std::string(kTag), kStoredAt}, t0);
  auto found = known.Find("photos/a.webp", t0 + KnownObjects::kFor - std::chrono::seconds(1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ETag, kTag);
  EXPECT_EQ(found->Size, 4);
  // The lifetime excludes its end: one second before t0 + kFor the entry is still found, at
  // exactly that moment it is gone.
  EXPECT_FALSE(known.Find("photos/a.webp", t0 + KnownObjects::kFor));
  EXPECT_FALSE(known.Find("photos/b.webp", t0));

  // Past the bound the map starts over; what is kept after that is found.
  for (std::size_t i = 0; i <= KnownObjects::kMaxEntries; ++i)
    known.Keep("k" + std::to_string(i), {"image/webp", 1, std::string(kTag), kStoredAt}, t0);
  // The loop keeps one key more than kMaxEntries. The overflow drops everything kept before, so
  // the first key is lost, and the last one must be stored after the clearing for the next check
  // to hold.
  EXPECT_FALSE(known.Find("k0", t0));
  EXPECT_TRUE(known.Find("k" + std::to_string(KnownObjects::kMaxEntries), t0));
}

}  // namespace
}  // namespace quillon::media
