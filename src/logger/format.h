// printf-style formatting with the verbs the agent's log formats use.
//
//   logger::Sprintf("[%s] retrieved VNC port %d", id, port);
//   logger::Sprintf("payload=%v", payload);       // map[cpu:2 name:vm1]
//   logger::Sprintf("cannot derive gateway from IP %q", ip);  // "10.0.0"
//
// Verbs: %s (text), %d (integer; flags '-', '0', '+', ' ' and a width), %v
// (default text form: texts as-is, numbers in shortest form, JSON values as
// map[k:v ...] / [a b] / <nil>, errors as their text), %q (double-quoted text
// with backslash escapes) and %%. A verb without an argument prints
// "%!v(MISSING)", extra arguments are appended as "%!(EXTRA ...)".
#pragma once

#include <bit>
#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace logger {

// One formatting argument: a kind and a value or a view of a text. It lives
// only for one formatting call.
class Arg {
 public:
  enum class Kind { kText, kInt, kUint, kDouble, kBool, kJson };

  Arg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}  // NOLINT
  // Arrays (string literals above all) cannot be null; their length is then
  // known while compiling.
  template <size_t N>
  Arg(const char (&s)[N]) : kind_(Kind::kText), text_(s) {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}       // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}     // NOLINT
  Arg(bool b) : kind_(Kind::kBool), b_(b) {}                        // NOLINT
  Arg(double d) : kind_(Kind::kDouble), d_(d) {}                    // NOLINT
  Arg(float d) : kind_(Kind::kDouble), d_(d) {}                     // NOLINT
  template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I i) : kind_(Kind::kInt), i_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Arg(U u) : kind_(Kind::kUint), u_(static_cast<uint64_t>(u)) {}  // NOLINT
  Arg(const nlohmann::json& j) : kind_(Kind::kJson), json_(&j) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  const nlohmann::json& json() const { return *json_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
    const nlohmann::json* json_;
  };
  std::string_view text_;
};

// What a formatting call makes its Arg from: the value itself, or for errors
// and other values that carry their own text, that text (a temporary that
// lives until the end of the call's full expression).
template <class T>
const T& ArgSource(const T& v) {
  return v;
}
template <class E>
  requires(!std::is_convertible_v<const E&, std::string_view>) && requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
  }
std::string ArgSource(const E& e) {
  return e.text();
}

std::string VSprintf(std::string_view format, std::span<const Arg> args);

// VSprintf's text appended to `out` (the logger formats into its line buffer).
void AppendVSprintf(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, std::initializer_list<Arg>{Arg(ArgSource(args))...});
}

// A log format split into literal runs and verbs while compiling, so that a
// line of the common shape is built without parsing its format again:
//
//   LOGF("[%s] retrieved VNC port %d", id, port);  // makes a Format
//
// Only string literals (or other Formats) make one. Formats with flags,
// widths, "%%", other verbs or more than kMaxVerbs verbs are marked general
// and formatted by AppendVSprintf.
class Format {
 public:
  static constexpr size_t kMaxVerbs = 7;

  // A literal run of the text, then a verb (0 after the last run).
  struct Piece {
    uint16_t begin = 0;
    uint16_t size = 0;
    char verb = 0;
  };

  template <size_t N>
  consteval Format(const char (&s)[N]) {  // NOLINT: literals convert implicitly
    size_t len = 0;
    while (len + 1 < N && s[len] != '\0') ++len;
    text_ = std::string_view(s, len);
    plain_ = len <= UINT16_MAX;
    size_t run = 0;
    for (size_t i = 0; i < len && plain_; ++i) {
      if (s[i] != '%') continue;
      const char verb = i + 1 < len ? s[i + 1] : '\0';
      if ((verb != 's' && verb != 'v' && verb != 'd' && verb != 'q') || count_ == kMaxVerbs) {
        plain_ = false;
        break;
      }
      pieces_[count_++] = {static_cast<uint16_t>(run), static_cast<uint16_t>(i - run), verb};
      run = i + 2;
      ++i;
    }
    pieces_[count_++] = {static_cast<uint16_t>(run), static_cast<uint16_t>(len - run), 0};
  }

  constexpr std::string_view text() const { return text_; }
  // False when the format needs AppendVSprintf.
  constexpr bool plain() const { return plain_; }
  constexpr std::span<const Piece> pieces() const { return {pieces_, count_}; }

 private:
  std::string_view text_;
  Piece pieces_[kMaxVerbs + 1] = {};
  uint8_t count_ = 0;
  bool plain_ = true;
};

namespace detail {
// For k <= n <= 2k: the first and the last k bytes, each a fixed-size move.
template <size_t K>
inline void copyEnds(char* out, const char* s, size_t n) {
  char head[K], tail[K];
  std::memcpy(head, s, K);
  std::memcpy(tail, s + n - K, K);
  std::memcpy(out, head, K);
  std::memcpy(out + n - K, tail, K);
}
}  // namespace detail

// Copies `n` bytes from `s` to `out` (not overlapping) and returns out + n.
// The runs a log line is made of are short; up to 64 bytes are copied with a
// few fixed-size moves instead of a call.
inline char* PutBytes(char* out, const char* s, size_t n) {
  if (n > 64) {
    std::memcpy(out, s, n);
  } else if (n > 32) {
    detail::copyEnds<32>(out, s, n);
  } else if (n >= 16) {
    detail::copyEnds<16>(out, s, n);
  } else if (n >= 8) {
    detail::copyEnds<8>(out, s, n);
  } else if (n >= 4) {
    detail::copyEnds<4>(out, s, n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = s[i];
  }
  return out + n;
}

namespace detail {
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
inline constexpr uint64_t kPowersOf10[] = {1,
                                           10,
                                           100,
                                           1000,
                                           10000,
                                           100000,
                                           1000000,
                                           10000000,
                                           100000000,
                                           1000000000,
                                           10000000000,
                                           100000000000,
                                           1000000000000,
                                           10000000000000,
                                           100000000000000,
                                           1000000000000000,
                                           10000000000000000,
                                           100000000000000000,
                                           1000000000000000000,
                                           10000000000000000000u};

// The number of decimal digits of v (1 for 0).
inline size_t decimalDigits(uint64_t v) {
  // bit_width * log10(2), then one correction.
  const size_t guess = (static_cast<size_t>(std::bit_width(v | 1)) * 1233) >> 12;
  return guess + ((v | 1) >= kPowersOf10[guess]);
}
}  // namespace detail

// Writes the decimal digits of `v` at `out` (room for kMaxDecimal bytes
// needed) and returns the end of them.
inline constexpr size_t kMaxDecimal = 21;  // "-18446744073709551615"
inline char* PutDecimal(char* out, uint64_t v) {
  // Written in place, last two digits first.
  char* const end = out + detail::decimalDigits(v);
  char* d = end;
  while (v >= 100) {
    d -= 2;
    std::memcpy(d, detail::kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(d - 2, detail::kDigitPairs + 2 * v, 2);
  } else {
    d[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// One argument of a plain verb written at `w` (which moves past it) without
// going beyond `end`. False: it does not fit, or (%q) its bytes need the
// general formatter's escapes; `w` is then of no use.
inline bool PutPlainText(char*& w, char* end, std::string_view t) {
  if (t.size() > static_cast<size_t>(end - w)) return false;
  w = PutBytes(w, t.data(), t.size());
  return true;
}
namespace detail {
// Nonzero when a byte of x is not printable ASCII, or is '"' or '\\'
// (eight bytes tested at once; each test is exact for the word as a whole).
constexpr uint64_t needsEscape(uint64_t x) {
  constexpr uint64_t k01 = 0x0101010101010101u;
  constexpr uint64_t k80 = 0x8080808080808080u;
  const auto hasZero = [](uint64_t v) { return (v - k01) & ~v & k80; };
  const uint64_t below20 = (x - k01 * 0x20) & ~x & k80;
  const uint64_t above7E = ((x + k01 * (0x7F - 0x7E)) | x) & k80;
  return below20 | above7E | hasZero(x ^ (k01 * '"')) | hasZero(x ^ (k01 * '\\'));
}
}  // namespace detail

inline bool PutPlainQuoted(char*& w, char* end, std::string_view t) {
  // Printable ASCII but '"' and '\\' is copied as it is; one test after the
  // loops, no branch per byte.
  uint64_t escape = 0;
  size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, t.data() + i, 8);
    escape |= detail::needsEscape(x);
  }
  for (; i < t.size(); ++i) {
    const auto u = static_cast<unsigned char>(t[i]);
    escape |= (u - 0x20u >= 0x5Fu) | (u == '"') | (u == '\\');
  }
  if (escape != 0 || t.size() + 2 > static_cast<size_t>(end - w)) return false;
  *w++ = '"';
  w = PutBytes(w, t.data(), t.size());
  *w++ = '"';
  return true;
}
inline bool PutPlainInteger(char*& w, char* end, bool negative, uint64_t magnitude) {
  if (static_cast<size_t>(end - w) < kMaxDecimal) return false;
  if (negative) *w++ = '-';
  w = PutDecimal(w, magnitude);
  return true;
}

// The text of a plain Format (verbs %s and %v of texts, %d and %v of
// integers, %q of printable ASCII without quotes or backslashes, one argument
// per verb) written at `pos`, which moves past it, without going beyond
// `end`. Returns false when the arguments need more than that or the text
// does not fit; AppendVSprintf then gives the same text.
bool TryFormatPlain(char*& pos, char* end, const Format& format, std::span<const Arg> args);

// Double-quoted text with backslash escapes (\a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid UTF-8, \uNNNN for non-printing
// characters); printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Shortest text form of a double: 2, 2048, 0.5, 1e+06, 1.234567e+06, 1e-05.
std::string FormatDouble(double d);

// Default text form of a JSON value: texts unquoted, numbers shortest,
// true/false, <nil>, [a b], map[k:v ...] with keys in byte order.
std::string FormatValue(const nlohmann::json& j);

}  // namespace logger
