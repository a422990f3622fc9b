// An incoming request as handlers see it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/http/headers.hpp"

namespace quillon::http {

// A blocking reader of the request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Starts over from the first byte, for a request that must go out again on a new connection;
  // false when the bytes read so far are gone.
  virtual bool Rewind() { return false; }
};

// An empty body; Read always answers 0.
std::shared_ptr<BodyReader> NoBody();
// A body served from memory, for tests and internal callers.
std::shared_ptr<BodyReader> StringBody(std::string data);
// Reads the rest of `body` whole.
Result<std::string> ReadAll(BodyReader& body);

// Query parameters in their order of appearance, decoded.
class QueryValues {
 public:
  std::string Get(std::string_view key) const;  // first value, "" when absent
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& All() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// "a=1&b=x%20y": "+" reads as a space; malformed pairs are skipped.
QueryValues ParseQuery(std::string_view raw_query);

struct Request {
  std::string Method;
  std::string RequestURI;  // the request target exactly as sent
  std::string Path;        // decoded
  std::string RawPath;     // the escaped form, kept only when it differs from EscapePath(Path)
  std::string RawQuery;    // after "?", undecoded
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Headers Header;
  std::string Host;
  std::string RemoteAddr;
  std::int64_t ContentLength = 0;  // -1 when unknown (chunked)
  std::shared_ptr<BodyReader> Body = NoBody();
  Context Ctx;

  // RawPath when it is a valid encoding of Path, else EscapePath(Path).
  std::string EscapedPath() const;
  // Sets Path and RawPath from an escaped path; fails on bad percent-encoding.
  Result<void> SetEscapedPath(std::string_view escaped);

  // The decoded value of a wildcard of the matched pattern, "" when none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

  QueryValues Query() const { return ParseQuery(RawQuery); }
  // The value of the first cookie called `name` in the Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;

  // A copy that carries another context; the body is shared.
  Request WithContext(Context ctx) const;

  std::vector<std::pair<std::string, std::string>> PathValues;
};

// Percent-encoding of a path: keeps unreserved characters and "$&+,/:;=@", escapes the rest.
std::string EscapePath(std::string_view path);
// Decodes %XX; fails on a bad escape. In paths "+" stays "+".
Result<std::string> Unescape(std::string_view s);

// Cookies of the Cookie headers, in order, as (name, value) pairs; malformed ones are skipped.
std::vector<std::pair<std::string, std::string>> ReadCookies(const Headers& header);

}  // namespace quillon::http
