// MAC addresses for the network cards of new machines.
//
//   auto mac = util::randomMAC();                // "52:54:00:3f:a1:07", or an error
//   util::macFromBytes("\x3f\xa1\x07")           // "52:54:00:3f:a1:07"
//
// The prefix 52:54:00 is the one QEMU and libvirt give guests: locally
// administered, not multicast. The last three bytes come from the kernel's
// secure random source (randomBytes); when it cannot deliver, the caller gets
// its error and no address. Hex digits are lower case, as libvirt writes them.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// "52:54:00:" and the first three bytes of `tail` in hex (missing bytes as 00).
std::string macFromBytes(std::string_view tail);

// A fresh address: 52:54:00 and three random bytes.
[[nodiscard]] Result<std::string> randomMAC();

}  // namespace util
