// Choosing between KVM and software emulation for new machines.
#include "virt/domain_type.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace virt {

namespace {

// Only space and tab count as blanks, since the text is split at '\n' first.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool cpuAdvertisesVirtualization(std::string_view cpuinfo) {
  size_t start = 0;
  while (start < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', start);
    if (end == std::string_view::npos) end = cpuinfo.size();
    std::string_view line = cpuinfo.substr(start, end - start);
    // After a last line without '\n', start becomes size() + 1, which ends the loop.
    start = end + 1;

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
    if (key != "flags") continue;

    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() && !isBlank(rest[n])) ++n;
      const std::string_view word = rest.substr(0, n);
      // The first flags line listing either word decides, even when later processors' lines do
      // not.
      if (word == "vmx" || word == "svm") return true;
      rest.remove_prefix(n);
    }
  }
  return false;
}

std::string chooseDomainType(std::string_view setting, bool kvmDevice, std::string_view cpuinfo) {
  if (setting == "kvm" || setting == "qemu") return std::string(setting);
  // Any setting but "kvm" and "qemu", including an empty one, is decided from the host.
  return kvmDevice && cpuAdvertisesVirtualization(cpuinfo) ? "kvm" : "qemu";
}

std::string hostDomainType(std::string_view setting, const std::string& kvmDevice, const std::string& cpuinfo) {
  if (setting == "kvm" || setting == "qemu") return std::string(setting);
  struct stat st{};
  // Only existence is tested. A path that stat fails on, for any reason, counts as absent.
  const bool kvm = ::stat(kvmDevice.c_str(), &st) == 0;
  std::string text;
  // cpuinfo is read only when the device exists, because the answer is "qemu" otherwise. An
  // unreadable file leaves text empty, which also gives "qemu".
  if (kvm) {
    std::ifstream in(cpuinfo);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  return chooseDomainType(setting, kvm, text);
}

}  // namespace virt
