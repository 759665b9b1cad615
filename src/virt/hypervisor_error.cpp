// The text form of a failed libvirt call.
#include <string>

#include "virt/hypervisor.h"

namespace virt {

std::string HypervisorError::text() const {
  // The message goes in byte for byte: no quoting or escaping of its own.
  std::string out = "virError(Code=";
  out += std::to_string(code);
  out += ", Domain=";
  out += std::to_string(domain);
  out += ", Message='";
  out += message;
  out += "')";
  return out;
}

}  // namespace virt
