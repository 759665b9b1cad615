// A value that one thread replaces while others read it (a token reloaded
// on SIGHUP, read by every result post).
//
//   auto token = std::make_shared<util::SharedValue<std::string>>("t0");
//   token->set("t1");            // reload
//   std::string now = token->get();
#pragma once

#include <mutex>
#include <utility>

namespace util {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace util
