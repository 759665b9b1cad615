// Recursive removal of a file or directory tree.
//
//   util::Status st = util::removeAll("/var/lib/olvane/os-images/debian-12");
//   if (!st) reply("Ошибка удаления: " + st.error().text());   // "unlinkat <path>: <reason>"
//
// A path that does not exist counts as removed. Symbolic links are removed,
// never followed. The walk goes through directory descriptors, so a
// directory swapped for a link while the removal runs is not followed either.
#pragma once

#include <string>

#include "util/result.h"

namespace util {

// Removes `path` and, when it is a directory, everything in it. Stops at the
// first failure ("<op> <path>: <reason>"); what was removed before stays removed.
[[nodiscard]] Status removeAll(const std::string& path);

}  // namespace util
