// UTF-8 decoding, one sequence at a time, for the texts the agent escapes
// (JSON, Go-quoted log values).
//
//   char32_t r;
//   size_t n = util::decodeUTF8("ж", 0, r);   // 2, r == U+0436
//   util::decodeUTF8("\xff", 0, r);           // 0: not valid UTF-8
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF are
// invalid). Sets `rune` to the decoded value on success.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& rune);

}  // namespace util
