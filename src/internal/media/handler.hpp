// The media endpoints: ADMIN uploads and deletes on the API router, public serving under /uploads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "internal/media/service.hpp"
#include "internal/media/storage.hpp"
#include "internal/media/validation.hpp"
#include "platform/error.hpp"
#include "platform/http/multipart.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace quillon::media {

struct HandlerDeps {
  const config::Config* Config = nullptr;
  media::Service* Service = nullptr;
  ObjectStorage* Storage = nullptr;
};

// What the store last said of recently served objects, so that a revalidation the store would
// answer "unchanged" is answered without asking it. A stored name's bytes never change, so an
// entry can only go stale by a removal; it expires after kFor, which bounds how long a removed
// file still gets a 304 (a client that asks holds a copy it may keep for a year anyway).
class KnownObjects {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFor = std::chrono::minutes(5);
  static constexpr std::size_t kMaxEntries = 10000;

  std::optional<ObjectInfo> Find(const std::string& key, Clock::time_point now) const;
  void Keep(const std::string& key, const ObjectInfo& info, Clock::time_point now);

 private:
  struct Entry {
    ObjectInfo info;
    Clock::time_point until;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Registers the routes when built. They capture `this`, so a Handler is never copied or moved.
class Handler {
 public:
  Handler(http::Router& router, http::Router& publicRouter, HandlerDeps deps);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void Upload(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void Serve(http::ResponseWriter& w, http::Request& r);
  void Forbidden(http::ResponseWriter& w, http::Request& r);

 private:
  media::Service& service_;
  ObjectStorage& storage_;
  KnownObjects known_;
};

std::unique_ptr<Handler> NewMediaHandler(http::Router& router, http::Router& publicRouter,
                                         HandlerDeps deps);

// The "file" parts of a parsed form that carry a file name, in order. Their readers reach spool
// files owned by `form`, so the result is used while the form lives.
Result<std::vector<UploadFile>> readUploadFiles(const http::Form& form);

// The answer to an error of this module; unknown errors become 500 with their text kept back.
void writeMediaError(http::ResponseWriter& w, const Error& err);

// The policy of served files a browser would run as a page. They come from the service's own
// origin, beside the refresh cookie, so they run no script and get an opaque origin (a sandbox
// without allow-* tokens: no forms, pop-ups or plugins either) and load nothing from elsewhere;
// their inline styles and their images, stored here or inlined as data: URLs, still show.
inline constexpr std::string_view kSandboxPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

// Whether a browser opening content of `content_type` as a page could run script in it: the HTML
// and XML types, SVG included, judged by the media type without parameters and without case.
bool RunsAsPage(std::string_view content_type);

// The headers every /uploads answer carries: nosniff, so the browser keeps to the type it is
// told, and for types that run as a page the sandbox. PDFs and raster images get no policy: a
// sandboxed PDF opens blank in Safari's viewer and in older Chromium ones.
void SetUploadHeaders(http::Headers& h, std::string_view content_type);

}  // namespace quillon::media
