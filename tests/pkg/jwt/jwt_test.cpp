/*
 * Tests token creation, duration parsing and token validation, first against signatures computed
 * here with OpenSSL and then against PyJWT. Small helpers encode, sign and split tokens on their
 * own, so a mistake in the codec is not mirrored in the expected values. Most parsing cases sign a
 * hand-written header and payload correctly, which means a refusal has to come from the content
 * and not from the signature. Results depend on the wall clock in whole seconds, so tests either
 * allow a range around the call or run inside withinOneSecond.
 */
#include "pkg/jwt/jwt.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon::jwt {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;

constexpr std::string_view kSecret = "test-secret";

// Written against OpenSSL's plain base64, not the codec's own tables.
std::string b64url(std::string_view in) {
  // Each started group of three bytes becomes four characters, and EVP_EncodeBlock also writes a
  // terminating zero, hence the extra one. A 32-byte digest needs 4 * 11 + 1 = 45.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // The returned count leaves out the terminating zero, so this cuts it off before the padding is
  // looked for at the end.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Base64url differs from plain base64 in two characters, + and /, besides the dropped padding.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Undoes b64url by restoring the plain alphabet and the padding that EVP_DecodeBlock needs, since
// it accepts only whole groups of four characters.
std::string unb64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // The marker makes a comparison with the expected JSON fail with readable output.
  if (n < 0) return "<bad base64>";
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ" is padded to "QQ==", gives a count
  // of 3, and loses 2 for the padding, leaving the single byte A.
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) --len;
  out.resize(len);
  return out;
}

// Returns the raw digest, 32 bytes for SHA-256 and 64 for SHA-512. Callers encode it themselves.
std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf, &len);
  // The length is passed along because a digest may contain zero bytes, which would end a plain C
  // string early.
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// A token over exactly these header and payload texts, signed as asked.
std::string sign(std::string_view header, std::string_view payload,
                 std::string_view secret = kSecret, const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded segments and the dot between them, not the JSON. The texts
  // are not checked, so broken JSON can be given a valid signature.
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(mac(md, secret, input));
}

// This is also the exact header that Create is expected to write, member order included.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// The cast drops the fraction, so the value changes exactly when a new second begins.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Empty pieces are kept, so the result has one more entry than the token has dots: ".." gives
// three empty strings and "" gives one.
std::vector<std::string> segments(std::string_view token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1)
    out.emplace_back(token.substr(start, dot - start));
  out.emplace_back(token.substr(start));
  return out;
}

// Runs `check(now)` early in a second, so the clock cannot tick between building tokens
// relative to `now` and parsing them; repeats on the rare run that still straddles a tick.
template <class Check>
void withinOneSecond(Check check) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Starting no later than about 300 ms into a second leaves some 700 ms for the check.
    while (std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1) >
           std::chrono::milliseconds(300))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::int64_t now = unixNow();
    const bool ok = check(now);
    // The result counts only if the second is still the same afterwards. Otherwise the token times
    // were built for a second that has passed, and the attempt is repeated.
    if (unixNow() == now) {
      EXPECT_TRUE(ok);
      return;
    }
  }
  FAIL() << "the clock kept ticking over during the check";
}

TEST(JwtCreate, WritesTheExactHeaderPayloadAndSignature) {
  const JWT codec = NewJWT(std::string(kSecret));
  struct Case {
    std::string_view name;
    Data data;
    std::string_view expires_in;
    // The lifetime is in seconds and must agree with expires_in: 720 hours are 720 * 3600 =
    // 2592000.
    std::int64_t lifetime;
    std::string_view rights_json;
  };
  const Case cases[] = {
      {"AccessWithRoles",
       {7, std::vector<enums::Role>{"USER", "ADMIN"}, "access"},
       "1h",
       3600,
       R"(["USER","ADMIN"])"},
      {"RefreshNullRights", {42, std::nullopt, "refresh"}, "720h", 2'592'000, "null"},
      {"EmptyRights", {0, std::vector<enums::Role>{}, "access"}, "1h", 3600, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is read on both sides of Create, because the second it used is not known. The
    // expiry must lie between these two readings plus the lifetime.
    const std::int64_t before = unixNow();
    auto token = codec.Create(c.data, c.expires_in);
    const std::int64_t after = unixNow();
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    const auto parts = segments(*token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(unb64url(parts[0]), kHeader);
    EXPECT_EQ(parts[0], "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");

    const std::string payload = unb64url(parts[1]);
    std::int64_t exp = 0;
    // The expiry is taken from the payload because it cannot be predicted exactly. A result of 1
    // shows just that a number was read; the text around it is covered by the full comparison
    // below.
    ASSERT_EQ(std::sscanf(payload.c_str(), R"({"exp":%ld,)", &exp), 1) << payload;
    EXPECT_GE(exp, before + c.lifetime);
    EXPECT_LE(exp, after + c.lifetime);
    // Putting the expiry back into the expected text fixes everything else: member order, no
    // spaces, and null rights written as null but empty rights as []. Doubled braces are how fmt
    // writes a single one.
    EXPECT_EQ(payload, fmt::format(R"({{"exp":{},"id":{},"rights":{},"typ":"{}"}})", exp, c.data.Id,
                                   c.rights_json, c.data.Type));
    // The signature is recomputed over the segments as they appear in the token, so it covers the
    // text a receiver sees.
    EXPECT_EQ(parts[2], b64url(mac(EVP_sha256(), kSecret, parts[0] + "." + parts[1])));
    for (const auto& p : parts) EXPECT_EQ(p.find_first_of("=+/"), std::string::npos) << p;

    // Parsing the token again must give equal data, with null rights still null and empty rights
    // still empty.
    auto back = codec.Parse(*token);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Id, c.data.Id);
    EXPECT_EQ(back->Rights, c.data.Rights);
    EXPECT_EQ(back->Type, c.data.Type);
  }
}

// A token depends on the data, the lifetime, the secret and the current second, with nothing
// random or unique in it. The two calls must share a second, or their expiry times would differ.
TEST(JwtCreate, TwoTokensInOneSecondAreIdentical) {
  const JWT codec = NewJWT(std::string(kSecret));
  const Data data{3, std::vector<enums::Role>{"USER"}, "access"};
  withinOneSecond([&](std::int64_t) {
    auto a = codec.Create(data, "1h");
    auto b = codec.Create(data, "1h");
    return a.has_value() && b.has_value() && *a == *b;
  });
}

// After the number 1, everything up to the next digit or dot is taken as the unit, so the reported
// unit includes the leading space. The error from the duration parser comes through Create
// unchanged.
TEST(JwtCreate, RefusesABadDurationWithTheParseError) {
  auto token = NewJWT(std::string(kSecret)).Create({1, std::nullopt, "access"}, "1 hour");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), R"(time: unknown unit " hour" in duration "1 hour")");
}

TEST(JwtCreate, ChangingTheSecretInvalidatesEarlierTokens) {
  auto token = NewJWT("old secret").Create({1, std::nullopt, "access"}, "1h");
  ASSERT_TRUE(token.has_value());
  // This confirms that the token is valid under its own secret, so the refusals that follow can be
  // put down to the changed secret. An empty secret gets no special treatment.
  EXPECT_TRUE(NewJWT("old secret").Parse(*token).has_value());
  EXPECT_FALSE(NewJWT("new secret").Parse(*token).has_value());
  EXPECT_FALSE(NewJWT("").Parse(*token).has_value());
}

struct DurationCase {
  std::string_view name, text;
  std::optional<std::int64_t> nanos;  // none: an error
  // Compared only when nanos is empty, so the successful cases leave it out.
  std::string_view error = {};
};

class ParseDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(ParseDurationTest, ReadsDecimalNumbersWithUnits) {
  const DurationCase& c = GetParam();
  auto d = ParseDuration(c.text);
  if (c.nanos) {
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->count(), *c.nanos);
  } else {
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().Message(), c.error);
  }
}

constexpr std::int64_t kS = 1'000'000'000;

// Parts are added up: 1h30m15s is 3600 + 1800 + 15 = 5415 seconds. The largest value is about
// 2562047h47m16.85s, so 2562048h is too large as soon as its unit is applied, while each part of
// 2562047h47m17s fits and just the sum does not. The negative limit is one nanosecond further from
// zero than the positive one, so the sign matters to the range check. A sign inside the text is
// not a new sign but part of the unit, hence "h-".
INSTANTIATE_TEST_SUITE_P(
    Jwt, ParseDurationTest,
    ::testing::Values(
        DurationCase{"OneHour", "1h", 3600 * kS}, DurationCase{"Month", "720h", 2'592'000 * kS},
        DurationCase{"Combined", "1h30m15s", 5415 * kS},
        DurationCase{"Fraction", "1.5h", 5400 * kS}, DurationCase{"LeadingDot", ".5s", kS / 2},
        DurationCase{"TrailingDot", "2.s", 2 * kS},
        DurationCase{"SmallUnits", "1ms2us3ns", 1'002'003},
        DurationCase{"MicroSign", "7\u00b5s", 7000}, DurationCase{"GreekMu", "7\u03bcs", 7000},
        DurationCase{"Negative", "-1.5s", -3 * kS / 2}, DurationCase{"Plus", "+10m", 600 * kS},
        DurationCase{"Zero", "0", 0}, DurationCase{"ZeroWithUnit", "0s", 0},
        DurationCase{"Largest", "9223372036854775807ns", INT64_MAX},
        DurationCase{"Smallest", "-9223372036854775808ns", INT64_MIN},
        DurationCase{"LongFraction", "1.0000000000000000000001s", kS},
        DurationCase{"Empty", "", std::nullopt, R"(time: invalid duration "")"},
        DurationCase{"SignOnly", "-", std::nullopt, R"(time: invalid duration "-")"},
        DurationCase{"DotOnly", ".s", std::nullopt, R"(time: invalid duration ".s")"},
        DurationCase{"Word", "x", std::nullopt, R"(time: invalid duration "x")"},
        DurationCase{"NoUnit", "1", std::nullopt, R"(time: missing unit in duration "1")"},
        DurationCase{"NoUnitAfterUnit", "1h5", std::nullopt,
                     R"(time: missing unit in duration "1h5")"},
        DurationCase{"Days", "1d", std::nullopt, R"(time: unknown unit "d" in duration "1d")"},
        DurationCase{"UpperCase", "1H", std::nullopt, R"(time: unknown unit "H" in duration "1H")"},
        DurationCase{"InnerSign", "1h-5m", std::nullopt,
                     R"(time: unknown unit "h-" in duration "1h-5m")"},
        DurationCase{"Overflow", "9223372036854775808ns", std::nullopt,
                     R"(time: invalid duration "9223372036854775808ns")"},
        DurationCase{"OverflowByUnit", "2562048h", std::nullopt,
                     R"(time: invalid duration "2562048h")"},
        DurationCase{"OverflowBySum", "2562047h47m17s", std::nullopt,
                     R"(time: invalid duration "2562047h47m17s")"}),
    [](const auto& p) { return std::string(p.param.name); });

// A payload valid for an hour with these members after exp.
std::string payloadWith(std::string_view rest) {
  // The text is pasted straight after the number, so it must be empty or begin with a comma.
  return fmt::format(R"({{"exp":{}{}}})", unixNow() + 3600, rest);
}

struct AcceptCase {
  std::string_view name;
  std::string token;
  bool accepted;
};

// Each variant is compared with a token known to be good, and only acceptance is checked, not the
// error text. Variants made with sign carry a matching signature unless the case is about the
// signature itself.
TEST(JwtParse, AcceptsOnlyWellFormedHs256Tokens) {
  const std::string ok_payload = payloadWith(R"(,"id":5,"rights":["ADMIN"],"typ":"access")");
  const std::string good = sign(kHeader, ok_payload);
  const auto good_parts = segments(good);
  const std::string signing_input = good_parts[0] + "." + good_parts[1];
  // The same signature bytes with the last character's unused low bits set.
  // (43 characters carry 258 bits for 256, so the last one has two unused bits.)
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string sig_loose_bits = good_parts[2];
  // The digits are listed in order of their base64url values, so a position is a value. A correct
  // last character has its two lowest bits clear, so setting one always gives a different
  // character, such as A (0) turning into B (1), that still stands for the same 32 bytes.
  sig_loose_bits.back() = kDigits[kDigits.find(sig_loose_bits.back()) | 1];
  // Joins the segments without signing again, so the signature stays the one made for the
  // unaltered token.
  const auto parts_of = [](std::string_view h, std::string_view p, std::string_view s) {
    return std::string(h) + "." + std::string(p) + "." + std::string(s);
  };

  // A correctly signed HS512 token is refused, so the codec holds to one algorithm whatever the
  // header says. The expiry must be present and numeric, yet 1e300 is accepted although no 64-bit
  // integer can hold it, so such a value has to count as far in the future. A not-before time is
  // optional but must be a number if given, and the iat, aud, iss and sub claims may have any
  // type.
  const AcceptCase cases[] = {
      {"Valid", good, true},
      {"HeaderWithoutTyp", sign(R"({"alg":"HS256"})", ok_payload), true},
      {"HeaderTypNotLookedAt", sign(R"({"typ":"XYZ","alg":"HS256"})", ok_payload), true},
      {"UncheckedClaims",
       sign(kHeader, payloadWith(R"(,"iat":9999999999,"aud":1,"iss":[],"sub":{})")), true},
      {"OtherSecret", sign(kHeader, ok_payload, "other-secret"), false},
      {"Hs512ProperlySigned",
       sign(R"({"alg":"HS512","typ":"JWT"})", ok_payload, kSecret, EVP_sha512()), false},
      {"Hs512HeaderHs256Signature", sign(R"({"alg":"HS512","typ":"JWT"})", ok_payload), false},
      {"NoneWithEmptySignature",
       b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(ok_payload) + ".", false},
      {"UnknownAlg", sign(R"({"alg":"XS256"})", ok_payload), false},
      {"LowerCaseAlg", sign(R"({"alg":"hs256"})", ok_payload), false},
      {"NoAlg", sign(R"({"typ":"JWT"})", ok_payload), false},
      {"AlgNotAString", sign(R"({"alg":["HS256"]})", ok_payload), false},
      {"HeaderIsArray", sign(R"(["HS256"])", ok_payload), false},
      {"HeaderIsString", sign(R"("HS256")", ok_payload), false},
      {"HeaderBadJson", sign(R"({"alg":"HS256")", ok_payload), false},
      {"HeaderTrailingText", sign(R"({"alg":"HS256"}{"alg":"none"})", ok_payload), false},
      {"PayloadIsArray", sign(kHeader, "[1]"), false},
      {"PayloadIsNull", sign(kHeader, "null"), false},
      {"PayloadBadJson", sign(kHeader, R"({"exp":)"), false},
      {"TwoSegments", signing_input, false},
      {"FourSegments", good + ".", false},
      {"Empty", "", false},
      {"OnlyDots", "..", false},
      {"EmptySignature", signing_input + ".", false},
      {"TruncatedSignature", good.substr(0, good.size() - 1), false},
      {"PaddedPayload", parts_of(good_parts[0], good_parts[1] + "=", good_parts[2]), false},
      {"PaddedSignature", good + "=", false},
      {"StandardAlphabet", parts_of(good_parts[0], good_parts[1], "+" + good_parts[2]), false},
      {"SpaceInSignature", good + " ", false},
      {"DanglingCharacter", parts_of(good_parts[0] + "A", good_parts[1], good_parts[2]), false},
      {"LooseLowBits", parts_of(good_parts[0], good_parts[1], sig_loose_bits), false},
      {"NoExp", sign(kHeader, R"({"id":5,"typ":"access"})"), false},
      {"ExpAsString", sign(kHeader, fmt::format(R"({{"exp":"{}"}})", unixNow() + 3600)), false},
      {"ExpNull", sign(kHeader, R"({"exp":null})"), false},
      {"ExpPast", sign(kHeader, fmt::format(R"({{"exp":{}}})", unixNow() - 60)), false},
      {"ExpHuge", sign(kHeader, R"({"exp":1e300})"), true},
      {"ExpNegative", sign(kHeader, R"({"exp":-5})"), false},
      {"NbfFuture", sign(kHeader, payloadWith(fmt::format(R"(,"nbf":{})", unixNow() + 60))), false},
      {"NbfPast", sign(kHeader, payloadWith(fmt::format(R"(,"nbf":{})", unixNow() - 60))), true},
      {"NbfNotANumber", sign(kHeader, payloadWith(R"(,"nbf":"soon")")), false},
  };
  const JWT codec = NewJWT(std::string(kSecret));
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec.Parse(c.token).has_value(), c.accepted) << c.token;
  }
}

// A token is valid while the current second is smaller than its expiry. If now is 100, an expiry
// of 100 is refused and 101 is accepted.
TEST(JwtParse, ExpiresAtTheStartOfTheExpSecond) {
  const JWT codec = NewJWT(std::string(kSecret));
  withinOneSecond([&](std::int64_t now) {
    const bool at_now = codec.Parse(sign(kHeader, fmt::format(R"({{"exp":{}}})", now))).has_value();
    const bool next =
        codec.Parse(sign(kHeader, fmt::format(R"({{"exp":{}}})", now + 1))).has_value();
    // The fraction is dropped: now + 0.9 is now, now + 1.9 is now + 1.
    const bool frac_now =
        codec.Parse(sign(kHeader, fmt::format(R"({{"exp":{}.9}})", now))).has_value();
    // With now at 100, 100.9 must be refused like 100, which shows that the fraction is neither
    // compared nor rounded up. The case of 101.9 shows that a fraction does not spoil a valid
    // token.
    const bool frac_next =
        codec.Parse(sign(kHeader, fmt::format(R"({{"exp":{}.9}})", now + 1))).has_value();
    // nbf equal to the current second is already valid, one second later not yet.
    const bool nbf_now =
        codec.Parse(sign(kHeader, fmt::format(R"({{"exp":{},"nbf":{}}})", now + 60, now)))
            .has_value();
    // The expiry is a minute ahead in both not-before tokens, so the outcome depends on nbf alone.
    const bool nbf_next =
        codec.Parse(sign(kHeader, fmt::format(R"({{"exp":{},"nbf":{}}})", now + 60, now + 1)))
            .has_value();
    EXPECT_FALSE(at_now);
    EXPECT_TRUE(next);
    EXPECT_FALSE(frac_now);
    EXPECT_TRUE(frac_next);
    EXPECT_TRUE(nbf_now);
    EXPECT_FALSE(nbf_next);
    return !at_now && next && !frac_now && frac_next && nbf_now && !nbf_next;
  });
}

// Once a token is valid, members that are missing or of the wrong type do not make Parse fail but
// leave a default: id 0, null rights, empty type. In a mixed rights array the strings are kept and
// the rest is skipped, so [1,"ADMIN",null,{"a":1},["USER"]] gives just ADMIN. Numbers lose their
// fraction, 7.9 becoming 7, and negative or too large ones become 0. The id 9007199254740993 is
// 2^53 + 1, which a double cannot hold, so whole numbers must be read without passing through one.
TEST(JwtParse, FillsDataLeniently) {
  struct Case {
    std::string_view name, members;
    std::uint64_t id;
    enums::Roles rights;
    std::string_view type;
  };
  using Roles = std::vector<enums::Role>;
  const Case cases[] = {
      {"Full", R"(,"id":9,"rights":["USER","ADMIN"],"typ":"access")", 9, Roles{"USER", "ADMIN"},
       "access"},
      {"NothingButExp", "", 0, std::nullopt, ""},
      {"MixedRights", R"(,"rights":[1,"ADMIN",null,{"a":1},["USER"]])", 0, Roles{"ADMIN"}, ""},
      {"EmptyRights", R"(,"rights":[])", 0, Roles{}, ""},
      {"RightsNotArray", R"(,"rights":"ADMIN")", 0, std::nullopt, ""},
      {"RightsNull", R"(,"rights":null)", 0, std::nullopt, ""},
      {"TypNotString", R"(,"typ":1)", 0, std::nullopt, ""},
      {"IdFraction", R"(,"id":7.9)", 7, std::nullopt, ""},
      {"IdExponent", R"(,"id":1e3)", 1000, std::nullopt, ""},
      {"IdString", R"(,"id":"7")", 0, std::nullopt, ""},
      {"IdNegative", R"(,"id":-1)", 0, std::nullopt, ""},
      {"IdNegativeFraction", R"(,"id":-0.5)", 0, std::nullopt, ""},
      {"IdBeyond64Bits", R"(,"id":1e30)", 0, std::nullopt, ""},
      {"IdMaxUnsigned", R"(,"id":18446744073709551615)", UINT64_MAX, std::nullopt, ""},
      {"IdTwoTo53", R"(,"id":9007199254740993)", 9007199254740993u, std::nullopt, ""},
      {"DuplicateTypLastWins", R"(,"typ":"refresh","typ":"access")", 0, std::nullopt, "access"},
  };
  const JWT codec = NewJWT(std::string(kSecret));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = codec.Parse(sign(kHeader, payloadWith(c.members)));
    // Stops the test before the result is used, since every case here has to be accepted however
    // odd its members are.
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->Id, c.id);
    EXPECT_EQ(data->Rights, c.rights);
    EXPECT_EQ(data->Type, c.type);
  }
}

// PyJWT (Debian's python3-jwt) as an independent implementation. Inputs go through the
// environment, so nothing needs quoting for a shell.
struct PyResult {
  // Exit code of the interpreter, or -1 if it could not be started or did not exit normally. The
  // prelude uses 3 for a missing jwt module.
  int status;
  std::string out;
};

// Runs a script with the jwt module loaded and collects everything it prints. The variables are
// set in this process for the child to inherit, so calls must not overlap with other code that
// uses the environment.
PyResult runPython(std::string_view script,
                   const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string prelude =
      "import sys, os, json\n"
      "try:\n"
      "    import jwt\n"
      "except ImportError:\n"
      "    print(\"python3-jwt is not installed (apt-get install python3-jwt)\")\n"
      "    sys.exit(3)\n";
  setenv("Q_SCRIPT", (prelude + std::string(script)).c_str(), 1);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  PyResult result{-1, {}};
  // The shell expands the variable once inside double quotes and does not interpret the result
  // again, so quotes and dollar signs in the script survive. Error output is merged in, so a
  // Python traceback shows up in the test's failure message.
  FILE* pipe = popen("/usr/bin/python3 -c \"$Q_SCRIPT\" 2>&1", "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) result.out.append(buf, n);
  // Output is read to its end first, because pclose waits for the child, and a child blocked on a
  // full pipe would never finish.
  const int st = pclose(pipe);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Removes the variables so that a later script does not see the secret or token of an earlier
  // one.
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  unsetenv("Q_SCRIPT");
  return result;
}

// The script prints the header, the claims and the outcome with a wrong secret, one per line.
// Python keeps JSON members in their original order, and the separators leave out spaces, so the
// claims line must equal the payload character for character.
TEST(JwtCrossCheck, TokensMadeHereDecodeInPyJwt) {
  const std::string secret = "cross-check secret";
  auto token =
      NewJWT(secret).Create({12, std::vector<enums::Role>{"USER", "ADMIN"}, "access"}, "1h");
  ASSERT_TRUE(token.has_value());
  const std::string payload = unb64url(segments(*token)[1]);
  auto py = runPython(
      "t = os.environ[\"Q_TOKEN\"]; k = os.environ[\"Q_SECRET\"]\n"
      "print(json.dumps(jwt.get_unverified_header(t), separators=(\",\", \":\")))\n"
      "print(json.dumps(jwt.decode(t, k, algorithms=[\"HS256\"]), separators=(\",\", \":\")))\n"
      "try:\n"
      "    jwt.decode(t, k + \"x\", algorithms=[\"HS256\"])\n"
      "    print(\"accepted with another secret\")\n"
      "except jwt.InvalidSignatureError:\n"
      "    print(\"refused with another secret\")\n",
      {{"Q_TOKEN", *token}, {"Q_SECRET", secret}});
  // Checked before the output, so a missing module or a traceback is reported as such.
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, std::string(kHeader) + "\n" + payload + "\nrefused with another secret\n");
  EXPECT_THAT(payload, HasSubstr(R"("id":12,"rights":["USER","ADMIN"],"typ":"access")"));
}

// Goes the other way: PyJWT signs and Parse reads. The script prints without a final newline
// because the whole output is used as the token.
TEST(JwtCrossCheck, TokensMadeByPyJwtParseHere) {
  const std::string secret = "cross-check secret";
  const std::string script =
      "claims = {\"exp\": int(os.environ[\"Q_EXP\"]), \"id\": 77, \"rights\": [\"ADMIN\"],"
      " \"typ\": \"refresh\"}\n"
      "print(jwt.encode(claims, os.environ[\"Q_SECRET\"], algorithm=\"HS256\"), end=\"\")\n";
  auto live = runPython(script, {{"Q_SECRET", secret}, {"Q_EXP", std::to_string(unixNow() + 600)}});
  ASSERT_EQ(live.status, 0) << live.out;
  auto data = NewJWT(secret).Parse(live.out);
  ASSERT_TRUE(data.has_value()) << live.out;
  EXPECT_EQ(data->Id, 77u);
  EXPECT_THAT(data->Rights, Optional(ElementsAre("ADMIN")));
  EXPECT_EQ(data->Type, "refresh");
  // The same live token is refused under another secret, so its acceptance above did depend on the
  // signature.
  EXPECT_FALSE(NewJWT(secret + "x").Parse(live.out).has_value());

  // PyJWT does not check the expiry when encoding, so it can produce a token that ended a second
  // ago.
  auto expired =
      runPython(script, {{"Q_SECRET", secret}, {"Q_EXP", std::to_string(unixNow() - 1)}});
  // Without this check an error message from Python would be refused by Parse too, and the test
  // would pass for the wrong reason.
  ASSERT_EQ(expired.status, 0) << expired.out;
  EXPECT_FALSE(NewJWT(secret).Parse(expired.out).has_value());

  // Signed with the right secret and still valid for ten minutes, so the algorithm is what is left
  // to refuse.
  auto hs512 = runPython(
      "print(jwt.encode({\"exp\": int(os.environ[\"Q_EXP\"])}, os.environ[\"Q_SECRET\"],"
      " algorithm=\"HS512\"), end=\"\")\n",
      {{"Q_SECRET", secret}, {"Q_EXP", std::to_string(unixNow() + 600)}});
  ASSERT_EQ(hs512.status, 0) << hs512.out;
  EXPECT_FALSE(NewJWT(secret).Parse(hs512.out).has_value());
  // Empty output would also be refused, so this confirms that a token was really produced.
  EXPECT_THAT(hs512.out, Not(IsEmpty()));
}

}  // namespace
}  // namespace quillon::jwt
