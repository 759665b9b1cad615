// Reading a secret (a bearer token) from a file that only its owner may read.
//
//   util::Result<std::string> token = util::readSecretFile("/etc/agent/token");
//   // "/etc/agent/token: mode 0644 lets group or others in; chmod 600 it"
//
// The file must be a regular file with no permission bits for group or
// others. Leading and trailing white space (the line break an editor or
// `echo` adds) is dropped; a file with nothing else is refused, as is a
// secret holding a control character, which could never be sent in a header.
#pragma once

#include <string>

#include "util/result.h"

namespace util {

[[nodiscard]] Result<std::string> readSecretFile(const std::string& path);

}  // namespace util
