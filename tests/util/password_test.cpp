// Generated passwords: alphabet, byte mapping, and their crypt hashes.
#include "util/password.h"

#include <crypt.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace util {
namespace {

// passwordChar behaves as b modulo 62 over a–z, A–Z, 0–9: 62 gives 'a', 123 = 62+61 gives '9', and
// 255 = 4×62+7 gives 'h'. Since 256 = 4×62+8, the eight characters 'a' to 'h' are reached from
// five bytes and the rest from four.
TEST(Password, ByteToCharacter) {
  struct {
    uint8_t b;
    char want;
  } cases[] = {{0, 'a'}, {25, 'z'}, {26, 'A'}, {51, 'Z'}, {52, '0'},
               {61, '9'}, {62, 'a'}, {123, '9'}, {124, 'a'}, {255, 'h'}};
  for (const auto& c : cases) EXPECT_EQ(passwordChar(c.b), c.want) << int(c.b);
  // Every byte maps into the alphabet, each character from 4 or 5 bytes.
  std::string all;
  for (int b = 0; b < 256; ++b) all += passwordChar(static_cast<uint8_t>(b));
  EXPECT_EQ(std::set<char>(all.begin(), all.end()).size(), 62u);
}

TEST(Password, LengthAndAlphabet) {
  // A length of 0 must succeed with an empty string, not an error.
  for (size_t n : {0, 8, 16, 300}) {
    auto p = RandomPassword(n);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->size(), n);
    EXPECT_EQ(p->find_first_not_of(kPasswordAlphabet), std::string::npos) << *p;
  }
  auto a = RandomPassword(16), b = RandomPassword(16);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two 16-character draws match only with odds of 62^-16, so equal strings point to a fixed or
  // repeated source.
  EXPECT_NE(*a, *b);
}

TEST(Password, Sha512CryptHash) {
  auto h1 = hashPassword("s3cretPass");
  auto h2 = hashPassword("s3cretPass");
  ASSERT_TRUE(h1.ok()) << h1.error().text();
  ASSERT_TRUE(h2.ok()) << h2.error().text();
  // "$6$" + 16 salt characters + "$" + 86 hash characters.
  ASSERT_EQ(h1->size(), 3u + 16 + 1 + 86) << *h1;
  EXPECT_EQ(h1->substr(0, 3), "$6$");
  // The salt uses the same 62-character alphabet, so it never holds a '$'; index 19 = 3 + 16 is
  // the delimiter after it.
  EXPECT_EQ(h1->substr(3, 16).find_first_not_of(kPasswordAlphabet), std::string::npos);
  EXPECT_EQ((*h1)[19], '$');
  EXPECT_EQ(h1->find("s3cretPass"), std::string::npos);
  EXPECT_NE(h1->substr(3, 16), h2->substr(3, 16)) << "salts must differ";

  // The hash verifies the password and nothing else.
  auto data = std::make_unique<crypt_data>();
  // crypt_r takes the whole stored hash as its setting and reads the method and salt from it, so
  // the right password reproduces the hash exactly.
  EXPECT_STREQ(crypt_r("s3cretPass", h1->c_str(), data.get()), h1->c_str());
  // Only the case of the last letter differs.
  EXPECT_STRNE(crypt_r("s3cretPasS", h1->c_str(), data.get()), h1->c_str());
}

}  // namespace
}  // namespace util
