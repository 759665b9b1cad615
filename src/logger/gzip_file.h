// gzip compression of one rotated log file into "<name>.gz".
//
//   if (!compressFile("logs/agent-...042.log", "logs/agent-...042.log.gz")) ...
#pragma once

#include <string>

namespace logger {

// Writes the gzip stream (RFC 1952, level 6) of `src` into `dst`, created with
// the mode, owner and group of `src`, then removes `src`. On any failure after
// `dst` was created, `dst` is removed again and `src` stays. True on success.
[[nodiscard]] bool compressFile(const std::string& src, const std::string& dst);

}  // namespace logger
