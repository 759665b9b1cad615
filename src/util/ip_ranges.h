// A set of IP addresses and networks, written the usual way.
//
//   auto r = util::IpRanges::parse({"10.0.0.5", "192.168.0.0/16", "fd00::/8"});
//   if (!r) ...;                 // "invalid address or network \"10.0.0.300\""
//   r->contains("192.168.4.1")   // true
//
// IPv4 and IPv6 entries match addresses of their own family; an IPv4 address
// mapped into IPv6 ("::ffff:10.0.0.5") is matched as the IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

class IpRanges {
 public:
  IpRanges() = default;

  // Each entry an address or "address/prefix length".
  [[nodiscard]] static Result<IpRanges> parse(const std::vector<std::string>& entries);

  // Whether the text address `ip` lies in one of the ranges; false for a text
  // that is no address.
  bool contains(std::string_view ip) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> net{};  // the first 4 bytes for IPv4
    unsigned prefix = 0;
  };
  std::vector<Range> ranges_;
};

}  // namespace util
