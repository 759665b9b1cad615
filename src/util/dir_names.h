// The names in a directory.
//
//   util::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   auto names = util::listNames(dir.get(), path);   // without "." and ".."
//   // names.error().text(): "readdirent <path>: <reason>"
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace util {

// The entries of the open directory `fd`, read through a duplicate (`fd`
// stays open and unmoved); `path` names it in errors.
[[nodiscard]] Result<std::vector<std::string>> listNames(int fd, const std::string& path);

}  // namespace util
