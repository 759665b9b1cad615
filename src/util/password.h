// Generated passwords and their crypt(3) hashes.
//
//   auto pass = util::RandomPassword(16);   // "q3ZrT0aBc9XyLm2K", or an error
//   auto hash = util::hashPassword(*pass);   // "$6$<16 salt chars>$..."
//
// Every character comes from the kernel's secure random source (getrandom);
// when it cannot deliver, the caller gets an error and no password: no other
// source of bytes is ever used. Each random byte b becomes the character at
// index b % 62 of "a-z A-Z 0-9" (in that order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// The 62 characters of a password, index 0 "a" to index 61 "9".
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The character one random byte stands for.
constexpr char passwordChar(uint8_t b) { return kPasswordAlphabet[b % kPasswordAlphabet.size()]; }

// n bytes from getrandom(2), in full; "getrandom: <reason>" on failure.
[[nodiscard]] Result<std::string> randomBytes(size_t n);

// n password characters from n random bytes.
[[nodiscard]] Result<std::string> RandomPassword(size_t n);

// The SHA-512 crypt hash of `pass` with a fresh 16-character salt, as
// /etc/shadow and cloud-init's chpasswd take it.
[[nodiscard]] Result<std::string> hashPassword(std::string_view pass);

}  // namespace util
