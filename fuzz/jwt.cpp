// Tokens and durations. Mode by the first byte:
//  0  the rest is a token; nothing unsigned passes, and nothing passes under another secret;
//  1  the rest is "header JSON \0 payload JSON" (or a payload alone), signed here with the secret,
//     so the claim checks are reached: what passes carries exactly the claims it was given;
//  2  a token made by Create from fuzzed data reads back as that data;
//  3  a duration that parses, formatted again, parses to the same value.
#include "pkg/jwt/jwt.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "platform/duration.hpp"

namespace {

namespace jwt = quillon::jwt;
namespace json = boost::json;

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string base64Url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string signedToken(std::string_view header, std::string_view payload) {
  std::string token = base64Url(header) + "." + base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &len);
  return token + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

double now() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

void checkRaw(std::string_view token) {
  const auto got = jwt::NewJWT(std::string(kSecret)).Parse(token);
  if (!got) return;
  FUZZ_CHECK(!jwt::NewJWT("another secret").Parse(token).has_value());
}

void checkForged(std::string_view input) {
  std::string_view header = kHeader;
  std::string_view payload = input;
  if (auto nul = input.find('\0'); nul != std::string_view::npos) {
    header = input.substr(0, nul);
    payload = input.substr(nul + 1);
  }
  const std::string token = signedToken(header, payload);
  const double before = now();
  const auto got = jwt::NewJWT(std::string(kSecret)).Parse(token);
  if (!got) return;
  const double after = now();

  FUZZ_CHECK(!jwt::NewJWT("another secret").Parse(token).has_value());
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'Q' : 'A';
  FUZZ_CHECK(!jwt::NewJWT(std::string(kSecret)).Parse(tampered).has_value());

  std::error_code ec;
  const json::value h = json::parse(header, ec);
  FUZZ_CHECK(!ec && h.is_object());
  const json::value* alg = h.as_object().if_contains("alg");
  FUZZ_CHECK(alg != nullptr && alg->is_string() && alg->get_string() == "HS256");
  const json::value p = json::parse(payload, ec);
  FUZZ_CHECK(!ec && p.is_object());
  const json::object& claims = p.as_object();

  const json::value* exp = claims.if_contains("exp");
  FUZZ_CHECK(exp != nullptr && exp->is_number());
  FUZZ_CHECK(std::trunc(exp->to_number<double>()) > before);
  if (const json::value* nbf = claims.if_contains("nbf")) {
    FUZZ_CHECK(nbf->is_number());
    FUZZ_CHECK(std::trunc(nbf->to_number<double>()) <= after);
  }
  const json::value* id = claims.if_contains("id");
  if (id != nullptr && id->is_uint64()) FUZZ_CHECK(got->Id == id->get_uint64());
  if (id != nullptr && id->is_int64() && id->get_int64() >= 0)
    FUZZ_CHECK(got->Id == static_cast<std::uint64_t>(id->get_int64()));
  if (id == nullptr || id->is_string() || id->is_null() || id->is_bool() || id->is_array() ||
      id->is_object() || (id->is_int64() && id->get_int64() < 0))
    FUZZ_CHECK(got->Id == 0);

  const json::value* rights = claims.if_contains("rights");
  if (rights == nullptr || !rights->is_array()) {
    FUZZ_CHECK(!got->Rights.has_value());
  } else {
    std::vector<std::string> want;
    for (const json::value& e : rights->get_array())
      if (e.is_string()) want.emplace_back(e.get_string());
    FUZZ_CHECK(got->Rights == want);
  }
  const json::value* typ = claims.if_contains("typ");
  FUZZ_CHECK(got->Type ==
             (typ != nullptr && typ->is_string() ? std::string(typ->get_string()) : std::string()));
}

// Printable ASCII, so that the JSON text of the claims is valid UTF-8.
std::string asciiText(FuzzedDataProvider& in, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  for (char& c : s) c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 95);
  return s;
}

void checkCreate(FuzzedDataProvider& in) {
  jwt::Data data;
  data.Id = in.ConsumeIntegral<std::uint64_t>();
  if (in.ConsumeBool()) {
    data.Rights.emplace();
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) data.Rights->push_back(asciiText(in, 12));
  }
  data.Type = asciiText(in, 12);
  const std::string expires = in.ConsumeRemainingBytesAsString();
  const auto codec = jwt::NewJWT(std::string(kSecret));
  auto token = codec.Create(data, expires);
  const auto lifetime = jwt::ParseDuration(expires);
  FUZZ_CHECK(token.has_value() == lifetime.has_value());
  if (!token) return;
  const auto got = codec.Parse(*token);
  if (*lifetime <= std::chrono::nanoseconds{0}) {
    FUZZ_CHECK(!got.has_value());
    return;
  }
  if (*lifetime < std::chrono::seconds{2}) return;  // may expire while we look
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(got->Id == data.Id);
  FUZZ_CHECK(got->Rights == data.Rights);
  FUZZ_CHECK(got->Type == data.Type);
}

void checkDuration(std::string_view text) {
  const auto d = jwt::ParseDuration(text);
  if (!d) {
    FUZZ_CHECK(!d.error().Message().empty());
    return;
  }
  const std::string printed = quillon::FormatDuration(*d);
  const auto back = jwt::ParseDuration(printed);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rest = quillon::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      checkRaw(rest);
      break;
    case 1:
      checkForged(rest);
      break;
    case 2: {
      FuzzedDataProvider in(data + 1, size - 1);
      checkCreate(in);
      break;
    }
    default:
      checkDuration(rest);
  }
  return 0;
}
