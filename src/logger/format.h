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

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace logger {

// One formatting argument. Holds views: it lives only for one Sprintf call.
class Arg {
 public:
  enum class Kind { kText, kInt, kUint, kDouble, kBool, kJson };

  Arg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}  // NOLINT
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
  // Errors and other values that carry their own text. text() may return a
  // temporary, so the text is kept inside the argument.
  template <class E>
    requires requires(const E& e) {
      { e.text() } -> std::convertible_to<std::string>;
    }
  Arg(const E& e) : kind_(Kind::kText), owned_(e.text()), text_(owned_) {}  // NOLINT

  // text_ may point into owned_: an argument is built in place and never
  // copied or moved.
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  const nlohmann::json& json() const { return *json_; }

 private:
  Kind kind_;
  std::string owned_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  const nlohmann::json* json_ = nullptr;
};

std::string VSprintf(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return VSprintf(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return VSprintf(format, list);
  }
}

// Double-quoted text with backslash escapes (\a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid UTF-8, \uNNNN for non-printing
// characters); printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// Shortest text form of a double: 2, 2048, 0.5, 1e+06, 1.234567e+06, 1e-05.
std::string FormatDouble(double d);

// Default text form of a JSON value: texts unquoted, numbers shortest,
// true/false, <nil>, [a b], map[k:v ...] with keys in byte order.
std::string FormatValue(const nlohmann::json& j);

}  // namespace logger
