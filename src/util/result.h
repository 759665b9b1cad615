// Error values: what a failing operation hands back to its caller.
//
// A failure that the caller must act on is a value, not an exception. The
// error carries the exact text that the log, the panel or an HTTP answer will
// show, so it travels unchanged:
//
//   util::Result<int> r = parsePort(text);
//   if (!r) return r.error();          // util::Error converts into any Result
//   use(*r);
//
//   util::Status s = writeFile(path);  // Result<void>
//   if (!s) LOGF("write failed: %v", s.error());
//   if (!s && s.error().code() == ENOENT) ...  // the cause, where there is one
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

// A failure: the exact text that the log, the panel or an HTTP answer shows,
// and, where the failure comes with one, the code that callers may test
// (an errno value, or a libvirt error code); 0 when there is none.
//
//   util::Error(ENOENT, "remove /d.qcow2: no such file or directory").code() == ENOENT
//
// Code asks code(), never the text.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  int code_ = 0;
  std::string text_;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void, Error>;

}  // namespace util
