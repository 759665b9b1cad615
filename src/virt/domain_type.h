// Which libvirt domain type new machines get: "kvm" (hardware virtualisation)
// or "qemu" (software emulation, 10 to 50 times slower).
//
//   virt::hostDomainType("auto")    // "kvm" on a host that can, else "qemu"
//   virt::hostDomainType("qemu")    // "qemu", without looking at the host
//   virt::chooseDomainType("auto", true, "flags\t\t: fpu vme vmx\n")   // "kvm"
//
// The setting is the configuration's "domain_type". "kvm" and "qemu" are taken
// as they are. "auto", and an empty setting, give "kvm" only when /dev/kvm
// exists AND a "flags" line of /proc/cpuinfo lists vmx or svm: a /dev/kvm on a
// CPU without either (a paravirtual one inside another guest) cannot run
// ordinary guests, and nested virtualisation means something only under KVM.
#pragma once

#include <string>
#include <string_view>

namespace virt {

// Whether /proc/cpuinfo text advertises hardware virtualisation (the word vmx
// or svm in a "flags" line).
bool cpuAdvertisesVirtualization(std::string_view cpuinfo);

// The domain type for `setting`, given whether /dev/kvm exists and the
// text of /proc/cpuinfo. Any setting but "kvm" and "qemu" counts as "auto".
std::string chooseDomainType(std::string_view setting, bool kvmDevice, std::string_view cpuinfo);

// chooseDomainType with this host's facts, read from the given paths only
// when the setting is "auto" (or empty). A file that cannot be read counts as
// absent or empty.
std::string hostDomainType(std::string_view setting, const std::string& kvmDevice = "/dev/kvm",
                           const std::string& cpuinfo = "/proc/cpuinfo");

}  // namespace virt
