// Creating a directory and its missing parents (mkdir -p).
//
//   if (util::Status s = util::makeDirs("/var/lib/olvane/os-images/deb", 0755); !s) return s;
//   // s.error().text(): "mkdir /var/lib/olvane: permission denied"; code() is the errno
#pragma once

#include <sys/types.h>

#include <string>

#include "util/result.h"

namespace util {

// Creates `path` and every missing parent with `mode` (less the umask). An
// existing directory, or one that another process creates meanwhile, is
// fine; anything else in the way fails with "mkdir <that path>: <reason>".
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);

}  // namespace util
