// The version of the libvirt library the agent runs with.
//
//   std::string v = virt::libraryVersion();   // "9.0.0"
#pragma once

#include <string>

namespace virt {

// virGetVersion's library version as "major.minor.release", or "unknown"
// when libvirt does not tell.
std::string libraryVersion();

}  // namespace virt
