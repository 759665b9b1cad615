// Clean-up that runs on every way out of a scope.
//
//   util::ScopeExit removeScratch([&] { std::filesystem::remove_all(dir, ignored); });
//   ...                        // returns and exceptions alike run it
#pragma once

#include <utility>

namespace util {

template <class Fn>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace util
