// Which names an OS image may have in the store.
//
//   images::isValidImageName("debian-12")   // true
//   images::isValidImageName(".hidden")     // false: a leading "." (also "." and "..")
//
// A name is one plain path element (util::isPlainPathElement) of at most 255
// bytes, without control characters (below 0x20, and 0x7f) and without a
// leading "-" or ".": it can neither leave the store, nor hide among (or
// collide with) the store's own staging directories, nor read as an option
// or a forged log line.
#pragma once

#include <string_view>

namespace images {

inline constexpr size_t kMaxImageName = 255;

bool isValidImageName(std::string_view name);

}  // namespace images
