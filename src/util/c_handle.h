// The one owner type for handles of C libraries: a unique_ptr whose deleter
// is the library's own release function.
//
//   using DirPtr = util::CHandle<DIR, closedir>;
//   DirPtr dir(::opendir(path));          // closedir on every way out
//   using CurlPtr = util::CHandle<CURL, curl_easy_cleanup>;
//
// A null handle is never handed to the release function; what the release
// function returns is ignored (a release that can fail in a way the caller
// must see needs an owner of its own, such as UniqueFd's close()).
#pragma once

#include <memory>

namespace util {

template <class T, auto Free>
struct CRelease {
  void operator()(T* p) const {
    if (p != nullptr) static_cast<void>(Free(p));
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, CRelease<T, Free>>;

}  // namespace util
