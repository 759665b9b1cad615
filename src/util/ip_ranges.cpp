// IP address and network matching.
#include "util/ip_ranges.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace util {
namespace {

// With v6 false the address is IPv4 in the first 4 bytes, and the other 12 bytes stay zero.
struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// The 64-byte limit keeps the copy and its NUL inside buf, since inet_pton needs a terminated
// string; an IPv6 result in ::ffff:0:0/96 is moved down to its last 4 bytes and marked IPv4.
std::optional<Address> parseAddress(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  char buf[72];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  Address a;
  if (::inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

// Whole bytes are compared first, then the top bits of the next byte: bits 20 gives whole 2, rest
// 4, mask 0xF0; bits 128 stops after 16 bytes without reading byte 16.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<IpRanges> IpRanges::parse(const std::vector<std::string>& entries) {
  IpRanges out;
  for (const std::string& e : entries) {
    auto invalid = [&] { return Error("invalid address or network \"" + e + "\""); };
    const std::string_view text = e;
    const size_t slash = text.find('/');
    std::optional<Address> a = parseAddress(text.substr(0, slash));
    if (!a) return invalid();
    Range r;
    r.v6 = a->v6;
    r.net = a->bytes;
    // Without a length an entry matches only its own address.
    r.prefix = r.v6 ? 128 : 32;
    if (slash != std::string_view::npos) {
      const std::string_view len = text.substr(slash + 1);
      unsigned p = 0;
      const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), p);
      if (len.empty() || ec != std::errc() || end != len.data() + len.size() || p > r.prefix) return invalid();
      r.prefix = p;
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool IpRanges::contains(std::string_view ip) const {
  if (ranges_.empty()) return false;
  std::optional<Address> a = parseAddress(ip);
  if (!a) return false;
  for (const Range& r : ranges_) {
    // Entries of the other family never match, even for ::/0.
    if (r.v6 == a->v6 && samePrefix(r.net, a->bytes, r.prefix)) return true;
  }
  return false;
}

}  // namespace util
