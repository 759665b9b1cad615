// The libvirt domain document of a new machine.
//
// The document is a fixed template; five optional pieces (the cpu element,
// the installation cdrom, the cloud-init seed disk, the network card's MAC
// address and the bandwidth limits) are either empty or a short text of their
// own, each starting with a line break where it stands on lines of its own.
// Every text value is XML-escaped, so a value without &, <, >, ' or " is
// written exactly as given.
//
// Every machine gets ACPI and an APIC (without ACPI a guest can neither power
// itself off nor act on a shutdown or reboot request) and the channel that the
// QEMU guest agent in the guest talks through.
//
//   std::string xml = tasks::domainXML({.name = "vm1", .ramMiB = 2048, .cpu = 2,
//                                       .cpuWeight = 1024, .vncPass = pass});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tasks {

// The values of one machine, as the create_vm task reads them.
struct DomainSpec {
  std::string domainType;  // "qemu" or "kvm"; empty means "qemu"
  std::string name;
  int64_t ramMiB = 0;     // written in KiB: ramMiB * 1024; the caller checks that it fits
  int64_t cpu = 0;
  std::string cpuModel;
  bool nested = false;
  int64_t cpuWeight = 0;
  std::string diskPath;
  std::string isoPath;
  std::string seedISO;    // empty when no seed image was built
  std::string netIf;
  std::string mac;        // the network card's address; empty leaves it to libvirt
  int64_t netRx = 0;      // the caller checks that 3 * netRx fits
  int64_t netTx = 0;
  std::string vncPass;
};

// The cpu element on one line: empty without a model and without nesting.
std::string cpuTag(std::string_view cpuModel, bool nested);

// The installation cdrom lines, or "" for an empty path.
std::string isoCD(std::string_view p);

// The cloud-init seed disk lines (a read-only disk on the virtio bus), or ""
// for an empty path.
std::string seedCD(std::string_view p);

// The network card's address line, or "" for an empty address.
std::string macLine(std::string_view mac);

// The bandwidth lines, or "" when both limits are 0.
std::string bw(int64_t rx, int64_t tx);

// The whole document. Pure; cannot fail.
std::string domainXML(const DomainSpec& s);

}  // namespace tasks
