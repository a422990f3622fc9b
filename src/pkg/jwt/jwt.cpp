#include "pkg/jwt/jwt.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/ascii.hpp"

namespace quillon::jwt {
namespace {

namespace json = boost::json;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeBase64Url(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    const unsigned v = (byte(i) << 16) | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

int base64UrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url only, in its one canonical spelling: padding, other alphabets, a dangling
// character or stray low bits in the last character are refused, so a token has one text.
std::optional<std::string> decodeBase64Url(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const int d = base64UrlDigit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<json::object> decodeObject(std::string_view segment) {
  auto text = decodeBase64Url(segment);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

using Mac = std::array<unsigned char, 32>;

std::optional<Mac> sign(std::string_view secret, std::string_view signing_input) {
  Mac mac{};
  unsigned int len = 0;
  // A std::string_view of an empty secret may carry a null pointer, which HMAC refuses.
  static const char kNoKey = 0;
  const char* key = secret.empty() ? &kNoKey : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
           mac.data(), &len) == nullptr ||
      len != mac.size())
    return std::nullopt;
  return mac;
}

// Whole seconds of a JSON number, the fraction dropped; none for other kinds.
std::optional<double> seconds(const json::value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return std::trunc(v->to_number<double>());
}

// Only the service signs ids, always whole and non-negative, so anything a valid signature
// could carry beyond that (a negative or too large number) reads as 0.
std::uint64_t idOf(const json::value* v) {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::kind::uint64:
      return v->get_uint64();
    case json::kind::int64:
      return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
    case json::kind::double_: {
      const double d = std::trunc(v->get_double());
      return d >= 0 && d < 18446744073709551616.0 ? static_cast<std::uint64_t>(d) : 0;
    }
    default:
      return 0;
  }
}

enums::Roles rightsOf(const json::value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<enums::Role> rights;
  for (const json::value& e : v->get_array())
    if (e.is_string()) rights.emplace_back(e.get_string());
  return rights;
}

// Seconds since the epoch, floored, with the clock's full precision behind them.
std::int64_t unixNow(std::int64_t* nanos_in_second = nullptr) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    --s;
    rem += 1'000'000'000;
  }
  if (nanos_in_second != nullptr) *nanos_in_second = rem;
  return s;
}

// Duration parsing state: the unsigned magnitude in nanoseconds is at most 2^63 (the negative
// limit), anything beyond is an error.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

Error invalidDuration(std::string_view orig) {
  return Error(fmt::format("time: invalid duration {:?}", orig));
}

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::unexpected(invalidDuration(orig));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s.front() != '.' && !ascii::IsDigit(s.front()))
      return std::unexpected(invalidDuration(orig));

    // Whole part; an overflow here is an error.
    std::uint64_t whole = 0;
    std::size_t n = 0;
    for (; n < s.size() && ascii::IsDigit(s[n]); ++n) {
      if (whole > kMaxMagnitude / 10) return std::unexpected(invalidDuration(orig));
      whole = whole * 10 + static_cast<std::uint64_t>(s[n] - '0');
      if (whole > kMaxMagnitude) return std::unexpected(invalidDuration(orig));
    }
    const bool has_whole = n > 0;
    s.remove_prefix(n);

    // Fraction; digits past what 64 bits can hold are dropped, not an error.
    std::uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflowed = false;
      for (n = 0; n < s.size() && ascii::IsDigit(s[n]); ++n) {
        if (overflowed) continue;
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(s[n] - '0');
        if (frac > (kMaxMagnitude - 1) / 10 || next > kMaxMagnitude) {
          overflowed = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      has_frac = n > 0;
      s.remove_prefix(n);
    }
    if (!has_whole && !has_frac) return std::unexpected(invalidDuration(orig));

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !ascii::IsDigit(s[u])) ++u;
    const std::string_view unit_name = s.substr(0, u);
    if (unit_name.empty()) return Fail(fmt::format("time: missing unit in duration {:?}", orig));
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits)
      if (candidate.name == unit_name) unit = &candidate;
    if (unit == nullptr)
      return std::unexpected(
          Error(fmt::format("time: unknown unit {:?} in duration {:?}", unit_name, orig)));
    s.remove_prefix(u);

    if (whole > kMaxMagnitude / unit->nanos) return std::unexpected(invalidDuration(orig));
    std::uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxMagnitude) return std::unexpected(invalidDuration(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return std::unexpected(invalidDuration(orig));
  }
  if (negative) {
    // -2^63 fits, computed without overflowing the positive range.
    return std::chrono::nanoseconds{total == kMaxMagnitude
                                        ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(total)};
  }
  if (total > kMaxMagnitude - 1) return std::unexpected(invalidDuration(orig));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

JWT NewJWT(std::string secret) { return JWT{.Secret = std::move(secret)}; }

Result<std::string> JWT::Create(const Data& data, std::string_view expiresIn) const {
  auto lifetime = ParseDuration(expiresIn);
  if (!lifetime) return std::unexpected(lifetime.error());

  // Seconds and the rest apart, so no sum can overflow; the fraction is floored away.
  std::int64_t now_rem = 0;
  const std::int64_t now_s = unixNow(&now_rem);
  const std::int64_t ns = lifetime->count();
  std::int64_t rem = now_rem + ns % 1'000'000'000;
  std::int64_t exp = now_s + ns / 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --exp;
  }
  exp += rem / 1'000'000'000;

  json::object payload;
  payload.emplace("exp", exp);
  payload.emplace("id", data.Id);
  if (data.Rights) {
    json::array rights;
    for (const enums::Role& r : *data.Rights) rights.emplace_back(r);
    payload.emplace("rights", std::move(rights));
  } else {
    payload.emplace("rights", nullptr);
  }
  payload.emplace("typ", data.Type);

  std::string token = encodeBase64Url(kHeader);
  token += '.';
  token += encodeBase64Url(json::serialize(payload));
  auto mac = sign(Secret, token);
  if (!mac) return Fail("jwt: signing the token failed");
  token += '.';
  token +=
      encodeBase64Url(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

std::optional<Data> JWT::Parse(std::string_view token) const {
  // Exactly three segments.
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;

  auto header = decodeObject(token.substr(0, dot1));
  if (!header) return std::nullopt;
  auto payload = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;

  // Only HS256: every other algorithm, known ("HS512") or not ("none"), is refused before the
  // signature is looked at.
  const json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256") return std::nullopt;

  auto signature = decodeBase64Url(token.substr(dot2 + 1));
  if (!signature) return std::nullopt;
  auto want = sign(Secret, token.substr(0, dot2));
  if (!want || signature->size() != want->size() ||
      CRYPTO_memcmp(signature->data(), want->data(), want->size()) != 0)
    return std::nullopt;

  // now < exp and now >= nbf, each with the claim's fraction dropped. For a whole number N,
  // "now < N" is "floor(now) < N", so whole seconds of the clock suffice.
  const double now = static_cast<double>(unixNow());
  auto exp = seconds(payload->if_contains("exp"));
  if (!exp || !(now < *exp)) return std::nullopt;
  if (const json::value* nbf_claim = payload->if_contains("nbf")) {
    auto nbf = seconds(nbf_claim);
    if (!nbf || now < *nbf) return std::nullopt;
  }

  Data data;
  data.Id = idOf(payload->if_contains("id"));
  data.Rights = rightsOf(payload->if_contains("rights"));
  if (const json::value* typ = payload->if_contains("typ"); typ != nullptr && typ->is_string())
    data.Type = std::string(typ->get_string());
  return data;
}

}  // namespace quillon::jwt
