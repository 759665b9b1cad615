// Reading a whole (small) file into memory.
//
//   util::Result<std::string> pem = util::readFile("/etc/agent/cert.pem");
//   // errors: "open <path>: <reason>", "read <path>: <reason>"
#pragma once

#include <string>

#include "util/result.h"

namespace util {

[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace util
