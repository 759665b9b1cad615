// printf-style formatting with the verbs of the agent's log formats and
// error texts.
//
//   util::format("[%s] retrieved VNC port %d", id, port);
//   util::format("cannot derive gateway from IP %q", ip);  // "10.0.0"
//   util::format("connect error: %v", err);                // err.text()
//
// Verbs: %s (text), %d (integer; flags '-', '0', '+', ' ' and a width), %v
// (default text form: texts as-is, numbers in shortest form, true/false, and
// for any value with a text() member, such as an error, that text), %q
// (double-quoted text with backslash escapes) and %%. A verb without an argument prints
// "%!v(MISSING)", extra arguments are appended as "%!(EXTRA ...)".
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace util {

// One formatting argument: a kind and a value or a view of a text. It lives
// only for one formatting call.
class Arg {
 public:
  enum class Kind { kText, kInt, kUint, kDouble, kBool };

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

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
  };
  std::string_view text_;
};

// What a formatting call makes its Arg from: the value itself, or for errors
// and other values that carry their own text, that text (a temporary that
// lives until the end of the call's full expression).
template <class T>
const T& argSource(const T& v) {
  return v;
}
template <class E>
  requires(!std::is_convertible_v<const E&, std::string_view>) && requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
  }
std::string argSource(const E& e) {
  return e.text();
}

std::string formatArgs(std::string_view format, std::span<const Arg> args);

// formatArgs's text appended to `out` (the logger formats into its line buffer).
void appendFormat(std::string& out, std::string_view format, std::span<const Arg> args);

template <class... A>
std::string format(std::string_view format, const A&... args) {
  return formatArgs(format, std::initializer_list<Arg>{Arg(argSource(args))...});
}

// Double-quoted text with backslash escapes (\a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid UTF-8, \uNNNN for non-printing
// characters); printable UTF-8 is kept as it is.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Shortest text form of a double: 2, 2048, 0.5, 1e+06, 1.234567e+06, 1e-05.
std::string formatDouble(double d);

}  // namespace util
