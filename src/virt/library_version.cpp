// virGetVersion, as text.
#include "virt/library_version.h"

#include <libvirt/libvirt.h>

namespace virt {

std::string libraryVersion() {
  unsigned long version = 0;
  if (virGetVersion(&version, nullptr, nullptr) != 0) return "unknown";
  // major * 1,000,000 + minor * 1,000 + release
  return std::to_string(version / 1000000) + "." + std::to_string(version / 1000 % 1000) + "." +
         std::to_string(version % 1000);
}

}  // namespace virt
