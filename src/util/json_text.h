// JSON string literals, escaped the way the panel's JSON readers expect.
//
//   std::string out;
//   util::appendJSONString(out, "a<b\n");          // "a\u003cb\n" with quotes
//   util::quoteJSON("x\x01");                      // "\"x\\u0001\""
//   util::quoteJSON("\b", {.shortBackspaceFormFeed = true});  // "\"\\b\""
//
// Escapes: the quote and the backslash as \" and \\; \n \r \t as two-char
// escapes; other control characters (below U+0020) as \u00XX (or \b and \f
// when asked); <, >, & as \u003c \u003e \u0026; U+2028 and U+2029 as
// \u2028 \u2029. Every byte that is not part of valid UTF-8 becomes \ufffd;
// all other UTF-8 (Cyrillic included) is copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace util {

struct JSONEscapeOptions {
  // Write U+0008 and U+000C as \b and \f instead of \u0008 and \u000c.
  bool shortBackspaceFormFeed = false;
};

// Appends `s` as a double-quoted JSON string literal.
void appendJSONString(std::string& out, std::string_view s, JSONEscapeOptions opts = {});

// `s` as a double-quoted JSON string literal.
std::string quoteJSON(std::string_view s, JSONEscapeOptions opts = {});

}  // namespace util
