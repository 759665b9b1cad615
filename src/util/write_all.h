// Writing a whole buffer to a descriptor: the one loop over partial writes
// and interrupted calls.
//
//   if (util::Status s = util::writeAll(fd.get(), data, path); !s) return s;
//   // s.error().text(): "write /tmp/x: no space left on device"; code() is the errno
#pragma once

#include <string_view>

#include "util/result.h"

namespace util {

// Writes every byte of `data` to `fd`. On failure the error's code is the
// errno value and its text "write <name>: <reason>" ("write: <reason>" when
// `name` is empty); what was written before stays written.
[[nodiscard]] Status writeAll(int fd, std::string_view data, std::string_view name = {});

}  // namespace util
