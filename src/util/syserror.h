// Texts of operating-system failures, in the agent's usual shape.
//
//   util::pathError("open", "/etc/agent.yml", ENOENT).text()
//     == "open /etc/agent.yml: no such file or directory"
//   util::errnoText(EACCES) == "permission denied"
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// The system's description of an errno value, first letter in lower case.
std::string errnoText(int err);

// "<op> <path>: <reason>", with `err` as its code.
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace util
