#include "pkg/password/password.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quillon::password {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// "$2a$10$", 22 salt and 31 hash characters of bcrypt's own base64 alphabet.
constexpr const char* kHashForm = R"(\$2a\$10\$[./A-Za-z0-9]{53})";

TEST(PasswordEncode, GivesA2aCost10HashThatValidates) {
  auto hash = Encode("correct horse");
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_THAT(*hash, MatchesRegex(kHashForm));
  EXPECT_TRUE(Validate(*hash, "correct horse"));
  EXPECT_FALSE(Validate(*hash, "correct horsE"));
  EXPECT_FALSE(Validate(*hash, "correct hors"));
  EXPECT_FALSE(Validate(*hash, ""));
}

TEST(PasswordEncode, SaltsEveryHashAfresh) {
  auto a = Encode("same password");
  auto b = Encode("same password");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(7, 22), b->substr(7, 22));  // the salt itself differs
  EXPECT_TRUE(Validate(*a, "same password"));
  EXPECT_TRUE(Validate(*b, "same password"));
}

TEST(PasswordEncode, AcceptsUpTo72Bytes) {
  const std::string ascii72(72, 'a');
  auto hash = Encode(ascii72);
  ASSERT_TRUE(hash.has_value()) << hash.error().Message();
  EXPECT_TRUE(Validate(*hash, ascii72));
  EXPECT_FALSE(Validate(*hash, std::string(71, 'a')));

  std::string two_byte72;
  for (int i = 0; i < 72; ++i) two_byte72 += "\u00e9";  // é: 72 characters, 144 bytes
  ASSERT_EQ(two_byte72.size(), 144u);
  for (const std::string& too_long : {two_byte72, std::string(73, 'a')}) {
    auto refused = Encode(too_long);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "bcrypt: password length exceeds 72 bytes");
  }
}

TEST(PasswordEncode, RefusesANulByte) {
  // bcrypt would stop reading at the NUL, so "ab\0cd" and "ab" would share their hashes.
  auto hash = Encode(std::string_view("ab\0cd", 5));
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().Message(), "bcrypt: password contains a NUL byte");

  auto ab = Encode("ab");
  ASSERT_TRUE(ab.has_value());
  EXPECT_TRUE(Validate(*ab, "ab"));
  EXPECT_FALSE(Validate(*ab, std::string_view("ab\0cd", 5)));
}

TEST(PasswordValidate, IsFalseForAnythingButAMatchingBcryptHash) {
  auto hash = Encode("secret");
  ASSERT_TRUE(hash.has_value());
  std::string other_salt = *hash;
  other_salt[10] = other_salt[10] == 'A' ? 'B' : 'A';
  const std::string not_hashes[] = {
      "",
      "secret",  // a clear-text value in the column
      "*0",      // libxcrypt's failure tokens
      "*1",
      hash->substr(0, 59),  // truncated
      *hash + "x",          // extended
      "$2a$10$",            // setting without salt
      hash->substr(0, 29),  // setting only: a salt but no hash
      other_salt,
      // Real crypt values of "secret" in other methods: valid for libxcrypt, not bcrypt.
      "$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq."
      "H91p5hVO1",
      "$5$saltsalt$0IyaXrmV7.sGNS6tirgqHLqX/G.FBvgkYA.lpPdS5sA",
      "abNANd1rDfiNc",
  };
  for (const std::string& stored : not_hashes) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(Validate(stored, "secret"));
    EXPECT_FALSE(Validate(stored, ""));
  }
}

TEST(PasswordValidate, AcceptsHashesOfOtherCostsAndVersions) {
  // A published bcrypt test vector ("U*U" at cost 5), under the three version letters.
  EXPECT_TRUE(Validate("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(Validate("$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(Validate("$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(Validate("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
}

}  // namespace
}  // namespace quillon::password
