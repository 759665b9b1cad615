// JSON string literal escaping.
#include "util/json_text.h"

#include "util/utf8.h"

namespace util {

void appendJSONString(std::string& out, std::string_view s, JSONEscapeOptions opts) {
  static constexpr char kHex[] = "0123456789abcdef";
  // This covers only the case with no escapes; escapes grow the string past it.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escape in one go.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      // Bytes at or above 0x80 also end the run, so that multibyte sequences are checked below.
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80) break;
      ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          out += opts.shortBackspaceFormFeed ? "\\b" : "\\u0008";
          break;
        case '\f':
          out += opts.shortBackspaceFormFeed ? "\\f" : "\\u000c";
          break;
        default:  // other controls and < > &
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    const size_t n = decodeUTF8(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // These two are valid in JSON but are line terminators in JavaScript; every other valid
    // sequence is copied as its n bytes.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

std::string quoteJSON(std::string_view s, JSONEscapeOptions opts) {
  std::string out;
  appendJSONString(out, s, opts);
  return out;
}

}  // namespace util
