// MAC addresses from the kernel's random source.
#include "util/mac_address.h"

#include <cstdint>

#include "util/password.h"

namespace util {

std::string macFromBytes(std::string_view tail) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mac = "52:54:00";
  for (size_t i = 0; i < 3; ++i) {
    // Bytes past the end of tail count as 0, so "" gives 52:54:00:00:00:00.
    const uint8_t b = i < tail.size() ? static_cast<uint8_t>(tail[i]) : 0;
    mac += ':';
    mac += kHex[b >> 4];
    mac += kHex[b & 0xf];
  }
  return mac;
}

Result<std::string> randomMAC() {
  auto bytes = randomBytes(3);
  // An error from randomBytes is passed on as is, and no address is built.
  if (!bytes) return std::move(bytes).error();
  return macFromBytes(*bytes);
}

}  // namespace util
