// The choice between KVM and software emulation, from fake host facts.
#include "virt/domain_type.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace virt {
namespace {

namespace fs = std::filesystem;

// Two processors of the usual /proc/cpuinfo shape; `flags` replaces the flags
// of the second one.
std::string cpuinfo(const std::string& flags) {
  return "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) vmx-less\n"
         "flags\t\t: fpu vme de pse tsc msr pae hypervisor\n\n"
         "processor\t: 1\nvendor_id\t: GenuineIntel\nflags\t\t: " +
         flags + "\nbugs\t\t: spectre_v1\n";
}

TEST(DomainType, CPUFlags) {
  struct {
    std::string text;
    bool want;
  } cases[] = {
      {cpuinfo("fpu vme vmx ept"), true},
      {cpuinfo("fpu svm npt"), true},
      {cpuinfo("svm"), true},
      {cpuinfo("fpu vme hypervisor"), false},
      // Whole words of the flags line only.
      {cpuinfo("fpu vmxx svm_lock nosvm"), false},
      {"model name\t: vmx svm\nflags\t\t: fpu\n", false},
      {"vmx\nsvm\n", false},
      {"flags: vmx", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuAdvertisesVirtualization(c.text), c.want) << c.text;
}

TEST(DomainType, Choice) {
  const std::string withVmx = cpuinfo("fpu vmx");
  const std::string without = cpuinfo("fpu hypervisor");
  struct {
    const char* setting;
    bool kvmDevice;
    const std::string& cpu;
    const char* want;
  } cases[] = {
      {"auto", true, withVmx, "kvm"},
      {"auto", true, without, "qemu"},   // a /dev/kvm that cannot run ordinary guests
      {"auto", false, withVmx, "qemu"},  // no /dev/kvm
      {"auto", false, without, "qemu"},
      {"", true, withVmx, "kvm"},        // an unset key means auto
      {"kvm", false, without, "kvm"},    // explicit settings are taken as they are
      {"qemu", true, withVmx, "qemu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseDomainType(c.setting, c.kvmDevice, c.cpu), c.want)
        << c.setting << " kvm=" << c.kvmDevice << " " << c.cpu;
  }
}

// The host facts read from files: a fake /dev/kvm (any file) and a fake
// /proc/cpuinfo.
TEST(DomainType, HostFactsFromFiles) {
  char tmpl[] = "/tmp/domain-type-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string kvm = (dir / "kvm").string();
  const std::string withVmx = (dir / "cpuinfo-vmx").string();
  const std::string without = (dir / "cpuinfo-plain").string();
  std::ofstream(kvm) << "";
  std::ofstream(withVmx) << cpuinfo("fpu vmx");
  std::ofstream(without) << cpuinfo("fpu");
  const std::string missing = (dir / "missing").string();

  EXPECT_EQ(hostDomainType("auto", kvm, withVmx), "kvm");
  EXPECT_EQ(hostDomainType("", kvm, withVmx), "kvm");
  EXPECT_EQ(hostDomainType("auto", kvm, without), "qemu");
  EXPECT_EQ(hostDomainType("auto", missing, withVmx), "qemu");
  EXPECT_EQ(hostDomainType("auto", kvm, missing), "qemu");
  EXPECT_EQ(hostDomainType("kvm", missing, missing), "kvm");
  EXPECT_EQ(hostDomainType("qemu", kvm, withVmx), "qemu");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace virt
