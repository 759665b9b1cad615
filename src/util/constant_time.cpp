// Constant-time equality of a presented secret.
#include "util/constant_time.h"

#include <cstddef>

namespace util {

bool constantTimeEquals(std::string_view presented, std::string_view secret) {
  // Any difference in length or content sets a bit; nothing branches on it.
  size_t diff = presented.size() ^ secret.size();
  const size_t n = secret.size();
  for (size_t i = 0; i < presented.size(); ++i) {
    // Past the secret's end (or with an empty secret) the presented bytes
    // are compared with zero: the length difference has already counted.
    const unsigned char s = n == 0 ? 0 : static_cast<unsigned char>(secret[i % n]);
    diff |= static_cast<unsigned char>(presented[i]) ^ s;
    // Keeps the compiler from turning the loop into an early exit.
    __asm__ volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace util
