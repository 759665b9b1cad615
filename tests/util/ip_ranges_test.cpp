// Address and network matching for the trusted proxies.
#include "util/ip_ranges.h"

#include <gtest/gtest.h>

namespace {

TEST(IpRanges, AddressesAndNetworksOfBothFamilies) {
  auto r = util::IpRanges::parse({"10.0.0.5", "192.168.0.0/16", "172.16.0.0/12", "fd00::/8", "::1"});
  ASSERT_TRUE(r) << r.error().text();
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.5", true},        {"10.0.0.6", false},        {"192.168.255.1", true},
      {"192.169.0.1", false},    {"172.31.9.9", true},       {"172.32.0.1", false},
      {"fd12::1", true},         {"fe80::1", false},         {"::1", true},
      {"::ffff:10.0.0.5", true},  // a mapped IPv4 address is that address
      {"", false},               {"not-an-ip", false},       {"10.0.0.5 ", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(r->contains(ip), want) << ip;
  EXPECT_FALSE(util::IpRanges().contains("127.0.0.1")) << "an empty set trusts nobody";
  auto all = util::IpRanges::parse({"0.0.0.0/0"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->contains("203.0.113.9"));
  EXPECT_FALSE(all->contains("2001:db8::1")) << "an IPv4 network holds no IPv6 address";
}

TEST(IpRanges, MalformedEntriesAreRefusedByName) {
  for (const char* bad : {"", "10.0.0.300", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "fd00::/129",
                          "host.example", "10.0.0.0/8/8", "10.0.0.0/-1"}) {
    auto r = util::IpRanges::parse({"10.0.0.1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("invalid address or network \"") + bad + "\"");
  }
}

}  // namespace
