// JSON answers: values built from records, the same records written straight to text (what
// answers use), the compact writer and the 404/500 error mapper.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/res/record.hpp"
#include "platform/error.hpp"
#include "platform/http/response.hpp"
#include "platform/timestamp.hpp"

namespace quillon::res {

// The JSON form of a value. Other types join in with a ToJson overload of their own, found by
// argument-dependent lookup; a non-template overload wins over the record template below.
// Everything is declared before it is defined so that nested types find one another.
inline boost::json::value ToJson(const boost::json::value& v) { return v; }
inline boost::json::value ToJson(std::string_view s) { return boost::json::value(s); }
inline boost::json::value ToJson(const std::string& s) { return boost::json::value(s); }
inline boost::json::value ToJson(const char* s) { return boost::json::value(s); }
inline boost::json::value ToJson(bool b) { return boost::json::value(b); }
inline boost::json::value ToJson(double d) { return boost::json::value(d); }
boost::json::value ToJson(const Timestamp& t);  // RFC 3339 text
template <std::signed_integral T>
boost::json::value ToJson(T v);
template <std::unsigned_integral T>
boost::json::value ToJson(T v);
template <class T>
boost::json::value ToJson(const std::optional<T>& v);  // null when empty
template <class T>
boost::json::value ToJson(const std::vector<T>& v);
template <class T>
boost::json::value ToJson(const std::map<std::string, T>& v);  // keys in ascending byte order
template <Record T>
boost::json::value ToJson(const T& v);

// A record as an object: every field of its table, in declared order, under its JSON name.
// Custom overloads start from this when they need to adjust a record's form.
template <Record T>
boost::json::object RecordToJson(const T& v);

template <std::signed_integral T>
boost::json::value ToJson(T v) {
  return boost::json::value(static_cast<std::int64_t>(v));
}

template <std::unsigned_integral T>
boost::json::value ToJson(T v) {
  return boost::json::value(static_cast<std::uint64_t>(v));
}

template <class T>
boost::json::value ToJson(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ToJson(*v);
}

template <class T>
boost::json::value ToJson(const std::vector<T>& v) {
  boost::json::array out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(ToJson(e));
  return out;
}

template <class T>
boost::json::value ToJson(const std::map<std::string, T>& v) {
  boost::json::object out;
  out.reserve(v.size());
  for (const auto& [key, e] : v) out.emplace(key, ToJson(e));
  return out;
}

template <Record T>
boost::json::object RecordToJson(const T& v) {
  boost::json::object out;
  out.reserve(std::tuple_size_v<decltype(T::Fields())>);
  ForEachField<T>([&](const auto& field) { out.emplace(field.name, ToJson(v.*field.member)); });
  return out;
}

template <Record T>
boost::json::value ToJson(const T& v) {
  return RecordToJson(v);
}

}  // namespace quillon::res

namespace quillon_res_probe {
// Hides every enclosing ToJson, so that only argument-dependent lookup answers: true when T's
// own namespace gives it a JSON form.
void ToJson() = delete;
template <class T>
concept HasOwnToJson = requires(const T& v) {
  ToJson(v);
};
}  // namespace quillon_res_probe

namespace quillon::res {

// The same text that Serialize(ToJson(v)) gives, written straight from the value without a tree:
// list answers spend most of their time building one. The overloads mirror ToJson's, so both
// writers take the same path for every part of a value. A type with a ToJson overload of its own
// writes text with an AppendJson overload beside it, found the same way; without one it goes
// through its tree, so its own form is never passed over.
void AppendJson(std::string& out, const boost::json::value& v);
void AppendJson(std::string& out, std::string_view s);
inline void AppendJson(std::string& out, const std::string& s) {
  AppendJson(out, std::string_view(s));
}
inline void AppendJson(std::string& out, const char* s) { AppendJson(out, std::string_view(s)); }
void AppendJson(std::string& out, bool b);
void AppendJson(std::string& out, double d);
void AppendJson(std::string& out, std::int64_t v);
void AppendJson(std::string& out, std::uint64_t v);
void AppendJson(std::string& out, const Timestamp& t);
template <std::signed_integral T>
requires(!std::same_as<T, std::int64_t>) void AppendJson(std::string& out, T v) {
  AppendJson(out, static_cast<std::int64_t>(v));
}
template <std::unsigned_integral T>
requires(!std::same_as<T, std::uint64_t> &&
         !std::same_as<T, bool>) void AppendJson(std::string& out, T v) {
  AppendJson(out, static_cast<std::uint64_t>(v));
}
template <class T>
void AppendJson(std::string& out, const std::optional<T>& v);
template <class T>
void AppendJson(std::string& out, const std::vector<T>& v);
template <class T>
void AppendJson(std::string& out, const std::map<std::string, T>& v);
template <Record T>
requires(!quillon_res_probe::HasOwnToJson<T>) void AppendJson(std::string& out, const T& v);
template <class T>
requires quillon_res_probe::HasOwnToJson<T>
void AppendJson(std::string& out, const T& v);

// A record as an object, as RecordToJson builds it; the second form writes only the fields whose
// JSON name `keep` accepts.
template <Record T, class Keep>
void AppendRecord(std::string& out, const T& v, Keep&& keep);
template <Record T>
void AppendRecord(std::string& out, const T& v);

template <class T>
void AppendJson(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return;
  }
  AppendJson(out, *v);
}

template <class T>
void AppendJson(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    AppendJson(out, v[i]);
  }
  out += ']';
}

template <class T>
void AppendJson(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, e] : v) {
    if (!first) out += ',';
    first = false;
    AppendJson(out, std::string_view(key));
    out += ':';
    AppendJson(out, e);
  }
  out += '}';
}

template <Record T, class Keep>
void AppendRecord(std::string& out, const T& v, Keep&& keep) {
  out += '{';
  bool first = true;
  ForEachField<T>([&](const auto& field) {
    if (!keep(field.name)) return;
    if (!first) out += ',';
    first = false;
    AppendJson(out, field.name);
    out += ':';
    AppendJson(out, v.*field.member);
  });
  out += '}';
}

template <Record T>
void AppendRecord(std::string& out, const T& v) {
  AppendRecord(out, v, [](std::string_view) { return true; });
}

template <Record T>
requires(!quillon_res_probe::HasOwnToJson<T>) void AppendJson(std::string& out, const T& v) {
  AppendRecord(out, v);
}

template <class T>
requires quillon_res_probe::HasOwnToJson<T>
void AppendJson(std::string& out, const T& v) { AppendJson(out, ToJson(v)); }

// Compact JSON. Objects keep their stored member order. In strings `<`, `>`, `&`, U+2028 and
// U+2029 are escaped so that the text is safe inside HTML, control characters are escaped, and
// each byte of invalid UTF-8 becomes U+FFFD. Numbers that are not finite are written as null.
std::string Serialize(const boost::json::value& v);

// Writes `v` as the answer: Content-Type "application/json" (replacing an earlier value), the
// status, the JSON text and a line feed. A failing write is ignored: the status has gone out.
void WriteJson(http::ResponseWriter& w, const boost::json::value& v, int statusCode);

// Writes `text`, JSON already written, as WriteJson does; it gains the line feed here.
void WriteJsonText(http::ResponseWriter& w, std::string text, int statusCode);

template <class T>
void Json(http::ResponseWriter& w, const T& data, int statusCode) {
  std::string text;
  text.reserve(512);
  AppendJson(text, data);
  WriteJsonText(w, std::move(text), statusCode);
}

// 404 "Not Found" when err is msg or the database's not-found kind (also when wrapped), else
// 500 "Internal Server Error", as plain text.
void WriteServiceError(http::ResponseWriter& w, const Error& err, const Error& msg);
// The same for callers without a not-found error of their own: only the database's kind is 404.
void WriteServiceError(http::ResponseWriter& w, const Error& err);

}  // namespace quillon::res
