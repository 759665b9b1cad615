// MAC addresses for the network cards of new machines.
//
//   auto mac = util::RandomMAC();                // "52:54:00:3f:a1:07", or an error
//   util::MACFromBytes("\x3f\xa1\x07")           // "52:54:00:3f:a1:07"
//
// The prefix 52:54:00 is the one QEMU and libvirt give guests: locally
// administered, not multicast. The last three bytes come from the kernel's
// secure random source (RandomBytes); when it cannot deliver, the caller gets
// its error and no address. Hex digits are lower case, as libvirt writes them.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// "52:54:00:" and the first three bytes of `tail` in hex (missing bytes as 00).
std::string MACFromBytes(std::string_view tail);

// A fresh address: 52:54:00 and three random bytes.
[[nodiscard]] Result<std::string> RandomMAC();

}  // namespace util
