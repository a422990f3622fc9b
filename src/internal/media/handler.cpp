#include "internal/media/handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/logs/logs.hpp"
#include "pkg/middleware/auth.hpp"
#include "pkg/res/res.hpp"
#include "platform/http/conditional.hpp"
#include "platform/http/sniff.hpp"
#include "platform/log.hpp"

namespace quillon::media {
namespace {

constexpr std::string_view kForbidden = "Access to this directory is forbidden";
constexpr std::size_t kCopyChunk = 64 * 1024;

std::string joinNames() {
  std::string out;
  for (const std::string& n : FolderNames()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string baseName(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// The first kSniffLen bytes of a reader, fewer only when the content is shorter.
Result<std::string> readHead(http::BodyReader& body) {
  std::string head(kSniffLen, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = body.Read(std::span<char>(head.data() + got, head.size() - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  return head;
}

// Stored names are random and never reused, so a stored file's bytes never change: any copy may
// be kept for a year without asking again.
constexpr std::string_view kCacheForever = "public, max-age=31536000, immutable";

http::Validators validatorsOf(const ObjectInfo& info) {
  // A tag we could not quote back as it came is no validator at all.
  return {http::ValidEntityTag(info.ETag) ? std::string_view(info.ETag) : std::string_view(),
          info.LastModified};
}

// The validators and the caching policy, on every answer that describes the object.
void setValidators(http::Headers& h, const ObjectInfo& info, bool only_tag_if_any) {
  const http::Validators v = validatorsOf(info);
  if (!v.ETag.empty()) h.Set("ETag", std::string(v.ETag));
  // A 304 names the tag alone when it has one: the date would only repeat what the tag says.
  if (v.LastModified && !(only_tag_if_any && !v.ETag.empty()))
    h.Set("Last-Modified", http::FormatHTTPDate(*v.LastModified));
  h.Set("Cache-Control", std::string(kCacheForever));
}

bool conditional(const http::Headers& h) {
  return h.Has("If-None-Match") || h.Has("If-Modified-Since") || h.Has("Range");
}

}  // namespace

Handler::Handler(http::Router& router, http::Router& publicRouter, HandlerDeps deps)
    : service_(*deps.Service), storage_(*deps.Storage) {
  const config::Config& conf = *deps.Config;
  const middleware::Middleware admin = middleware::RequireRoles(conf, {enums::RoleAdmin});
  logs::RouteLog(router, "POST /media/upload", admin(std::bind_front(&Handler::Upload, this)));
  logs::RouteLog(router, "DELETE /media/{path...}", admin(std::bind_front(&Handler::Delete, this)));
  logs::RouteLog(publicRouter, "GET /uploads", std::bind_front(&Handler::Forbidden, this));
  logs::RouteLog(publicRouter, "GET /uploads/index.html",
                 std::bind_front(&Handler::Forbidden, this));
  logs::RouteLog(publicRouter, "GET /uploads/{path...}", std::bind_front(&Handler::Serve, this));
}

std::optional<ObjectInfo> KnownObjects::Find(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.until <= now) return std::nullopt;
  return it->second.info;
}

void KnownObjects::Keep(const std::string& key, const ObjectInfo& info, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
    // Still full of live entries: start over rather than track an order; a miss costs one HEAD.
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  entries_[key] = Entry{info, now + kFor};
}

std::unique_ptr<Handler> NewMediaHandler(http::Router& router, http::Router& publicRouter,
                                         HandlerDeps deps) {
  return std::make_unique<Handler>(router, publicRouter, deps);
}

Result<std::vector<UploadFile>> readUploadFiles(const http::Form& form) {
  std::vector<UploadFile> files;
  for (const http::FormFile* part : form.Files("file")) {
    if (part->FileName().empty()) continue;
    auto reader = part->Open();
    if (!reader) return std::unexpected(reader.error());
    auto head = readHead(**reader);
    if (!head) return std::unexpected(head.error());
    UploadFile file;
    file.OriginalName = baseName(part->FileName());
    file.MimeType = part->Header().Get("Content-Type");
    file.Size = part->Size();
    file.Head = std::move(*head);
    file.Open = [part]() { return part->Open(); };
    files.push_back(std::move(file));
  }
  if (files.empty()) return std::unexpected(ErrNoFile);
  return files;
}

// The client learns only that it failed; the log keeps why, or a store fault goes unseen.
void writeFailure(http::ResponseWriter& w, const Error& err) {
  log::Printf("media: {}", err.Message());
  http::WriteError(w, "Internal Server Error", 500);
}

void writeMediaError(http::ResponseWriter& w, const Error& err) {
  if (Is(err, ErrObjectNotFound)) return http::WriteError(w, ErrObjectNotFound.Message(), 404);
  for (const Error* known : {&ErrNoFile, &ErrInvalidFolder, &ErrUnsupportedType, &ErrFileTooBig,
                             &ErrContentMismatch, &ErrInvalidFilename})
    if (Is(err, *known)) return http::WriteError(w, known->Message(), 400);
  writeFailure(w, err);
}

bool RunsAsPage(std::string_view content_type) {
  // Browsers take the last of several comma-separated types; checking each keeps the answer
  // right whichever one they settle on.
  for (std::size_t i = 0; i <= content_type.size();) {
    std::size_t comma = content_type.find(',', i);
    if (comma == std::string_view::npos) comma = content_type.size();
    std::string_view one = content_type.substr(i, comma - i);
    std::string essence = lowerCase(trimSpace(one.substr(0, one.find(';'))));
    if (essence == "text/html" || essence == "application/xhtml+xml" || essence == "text/xml" ||
        essence == "application/xml" || essence == "text/xsl" || essence.ends_with("+xml"))
      return true;
    i = comma + 1;
  }
  return false;
}

void SetUploadHeaders(http::Headers& h, std::string_view content_type) {
  h.Set("X-Content-Type-Options", "nosniff");
  if (RunsAsPage(content_type)) h.Set("Content-Security-Policy", std::string(kSandboxPolicy));
}

void Handler::Upload(http::ResponseWriter& w, http::Request& r) {
  auto folder = LookupFolder(r.Query().Get("folder"));
  if (!folder)
    return http::WriteError(w, "invalid folder name, expected one of: " + joinNames(), 400);
  auto limited = http::MaxBytesReader(r.Body, folder->MaxSize + multipartOverhead);
  // The form owns the spool files and removes them when it goes out of scope here.
  auto form = http::ParseMultipartForm(*limited, r.Header.Get("Content-Type"), maxUploadMemory);
  if (!form) {
    if (Is(form.error(), http::ErrRequestBodyTooLarge)) return writeMediaError(w, ErrFileTooBig);
    return http::WriteError(w, "Bad Request", 400);
  }
  auto files = readUploadFiles(*form);
  if (!files) return writeMediaError(w, files.error());
  auto stored = service_.Upload(r.Ctx, *files, folder->Name);
  if (!stored) return writeMediaError(w, stored.error());
  res::Json(w, *stored, 201);
}

void Handler::Delete(http::ResponseWriter& w, http::Request& r) {
  auto done = service_.Delete(r.Ctx, r.PathValue("path"));
  if (!done) return writeMediaError(w, done.error());
  w.WriteHeader(204);
}

void Handler::Forbidden(http::ResponseWriter& w, http::Request&) {
  SetUploadHeaders(w.Header(), "");
  http::WriteError(w, kForbidden, 403);
}

namespace {

void answerOpenFailure(http::ResponseWriter& w, const std::string& key, const Error& err) {
  if (Is(err, ErrObjectNotFound)) return http::WriteError(w, "404 page not found", 404);
  writeFailure(w, Wrap(err, "serving " + key));
}

}  // namespace

void Handler::Serve(http::ResponseWriter& w, http::Request& r) {
  // Error answers are plain text; nosniff keeps a browser from reading them as anything else.
  SetUploadHeaders(w.Header(), "");
  std::string_view rel = r.Path;
  if (rel.starts_with("/uploads/")) rel.remove_prefix(std::string_view("/uploads/").size());
  if (rel.empty() || rel.find("..") != std::string_view::npos)
    return http::WriteError(w, kForbidden, 403);
  std::string key = http::CleanPath("/" + std::string(rel)).substr(1);
  if (key.ends_with('/')) key.pop_back();  // the clean form keeps it; an object key never has one
  if (key.empty() || key == ".") return http::WriteError(w, kForbidden, 403);
  const bool head_only = r.Method == "HEAD";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto mono = KnownObjects::Clock::now();
  if (r.Header.Has("If-None-Match") || r.Header.Has("If-Modified-Since")) {
    if (auto known = known_.Find(key, mono);
        known &&
        http::Decide(r.Header, r.Method, validatorsOf(*known), known->Size, false, now).Which ==
            http::Decision::Kind::kNotModified) {
      setValidators(w.Header(), *known, /*only_tag_if_any=*/true);
      return w.WriteHeader(304);
    }
  }
  // A plain GET opens the object at once and takes its validators from that answer; a HEAD or a
  // request with conditions or a range first reads the metadata, so a 304 or a 416 never pulls
  // a byte of the object and a range is known to lie within it before the store is asked.
  Result<Object> object = std::unexpected(ErrObjectNotFound);
  http::Decision decision;
  if (head_only || conditional(r.Header)) {
    auto info = storage_.Stat(r.Ctx, key);
    if (!info) return answerOpenFailure(w, key, info.error());
    known_.Keep(key, *info, mono);
    // Without a stored type the type is named from the first bytes, which a range would skip.
    const bool ranges = !info->ContentType.empty();
    decision = http::Decide(r.Header, r.Method, validatorsOf(*info), info->Size, ranges, now);
    switch (decision.Which) {
      case http::Decision::Kind::kNotModified:
        setValidators(w.Header(), *info, /*only_tag_if_any=*/true);
        return w.WriteHeader(304);
      case http::Decision::Kind::kUnsatisfiable:
        w.Header().Set("Content-Range", "bytes */" + std::to_string(info->Size));
        w.Header().Set("Accept-Ranges", "bytes");
        return http::WriteError(w, "Range Not Satisfiable", 416);
      case http::Decision::Kind::kPartial:
        object = storage_.GetRange(r.Ctx, key, decision.Range.First, decision.Range.Last);
        break;
      case http::Decision::Kind::kWhole:
        if (head_only && ranges) {
          object = Object{.Info = std::move(*info), .Body = nullptr};
        } else {
          object = storage_.Get(r.Ctx, key);
        }
        break;
    }
  } else {
    object = storage_.Get(r.Ctx, key);
  }
  if (!object) return answerOpenFailure(w, key, object.error());
  known_.Keep(key, object->Info, mono);
  std::string type = object->Info.ContentType;
  std::string head;
  if (type.empty()) {
    // Left unnamed, the server would name the type from the first bytes; naming it here from
    // the same bytes lets the policy follow the type the browser is told.
    auto first = readHead(*object->Body);
    if (!first) return writeFailure(w, Wrap(first.error(), "serving " + key));
    head = std::move(*first);
    type = http::DetectContentType(head);
  }
  SetUploadHeaders(w.Header(), type);
  w.Header().Set("Content-Type", type);
  setValidators(w.Header(), object->Info, /*only_tag_if_any=*/false);
  // Offered only where a range can be served: an unnamed type is named from the first bytes.
  if (!object->Info.ContentType.empty()) w.Header().Set("Accept-Ranges", "bytes");
  const bool partial = decision.Which == http::Decision::Kind::kPartial;
  const std::int64_t length = partial ? decision.Range.Length() : object->Info.Size;
  if (partial)
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", decision.Range.First,
                                                decision.Range.Last, object->Info.Size));
  // A GET of an empty object is framed with length 0 by the server; a HEAD has to say so itself.
  if (length > 0 || head_only) w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(partial ? 206 : 200);
  if (head_only) return;
  if (!head.empty() && !w.Write(head)) return;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    auto n = object->Body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) return;  // a broken copy just ends the answer
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace quillon::media
