// The process's limit on open descriptors.
//
//   uint64_t n = util::raiseDescriptorLimit();   // soft limit raised to the hard one
//
// Services start with a soft limit of 1024 while the hard limit is far
// higher; a server that counts its connections against the limit takes what
// it is allowed.
#pragma once

#include <cstdint>

namespace util {

// Raises the soft RLIMIT_NOFILE to the hard limit (best effort) and returns
// the soft limit in force afterwards.
uint64_t raiseDescriptorLimit();

}  // namespace util
