// Decoding of UTF-8 sequences.
#include "util/utf8.h"

namespace util {

size_t decodeUTF8(std::string_view s, size_t i, char32_t& rune) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    rune = c0;
    return 1;
  }
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could start only overlong two-byte forms, and F5 and above only values past
  // U+10FFFF. Both fall to the invalid branch, along with stray continuation bytes 80 to BF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // For example, E2 as the last byte gives n 3 against 1 byte left, so it returns 0. The
  // subtraction assumes i < s.size().
  if (n > s.size() - i) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // min rejects overlong forms. For example, E0 80 80 decodes to 0, which is below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

}  // namespace util
