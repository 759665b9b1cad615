// MAC addresses of new machines: the fixed 52:54:00 prefix and three bytes
// from the random source, in libvirt's lower-case form.
#include "util/mac_address.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace util {
namespace {

TEST(MacAddress, FromBytes) {
  struct {
    std::string tail;
    const char* want;
  } cases[] = {
      {std::string("\x00\x00\x00", 3), "52:54:00:00:00:00"},
      {"\xff\xa0\x0b", "52:54:00:ff:a0:0b"},
      {"\x3f\xa1\x07", "52:54:00:3f:a1:07"},
      {"\x12", "52:54:00:12:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(macFromBytes(c.tail), c.want);
}

TEST(MacAddress, RandomAddressesKeepThePrefixAndDiffer) {
  const std::regex shape("^52:54:00(:[0-9a-f]{2}){3}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto mac = randomMAC();
    ASSERT_TRUE(mac.ok()) << mac.error().text();
    EXPECT_TRUE(std::regex_match(*mac, shape)) << *mac;
    seen.insert(*mac);
  }
  // 64 draws of 24 random bits: a repeat has a chance of about 1 in 8,000;
  // a generator stuck on one value gives one address.
  EXPECT_GE(seen.size(), 63u);
}

}  // namespace
}  // namespace util
