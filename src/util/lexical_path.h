// Lexical path handling: no file system access, no symlinks resolved.
//
//   util::cleanPath("/var/tmp//./a/../seed-vm1/") == "/var/tmp/seed-vm1"
//   util::joinPath("/var/tmp/", "seed-vm1")      == "/var/tmp/seed-vm1"
//   util::isPlainPathElement("vm1") == true;  isPlainPathElement("a/b") == false
#pragma once

#include <string>
#include <string_view>

namespace util {

// The shortest equivalent path: doubled separators and "." elements removed,
// ".." resolved against the element before it (and dropped at the root), no
// trailing separator. An empty path gives ".".
std::string cleanPath(std::string_view path);

// `dir` and `elem` joined by one separator and cleaned; empty parts are left
// out (both empty give "").
std::string joinPath(std::string_view dir, std::string_view elem);

// One file name that cannot leave its directory: not empty, not "." or "..",
// and without "/" (or NUL, which would cut the path short).
bool isPlainPathElement(std::string_view name);

}  // namespace util
