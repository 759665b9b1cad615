// Building the libvirt domain document of a new machine.
#include "tasks/domain_xml.h"

#include "util/xml_escape.h"

namespace tasks {

namespace {

// libvirt drops the bare <vmx/>/<svm/> form; with policy='optional' each
// feature is enabled where the host CPU has it.
constexpr std::string_view kNestedFeatures =
    "<feature policy='optional' name='vmx'/><feature policy='optional' name='svm'/>";

// Products wrap like the signed 64-bit arithmetic they stand for, without the
// undefined behaviour of signed overflow.
int64_t mul(int64_t a, int64_t b) {
  // Callers bound their inputs so that the products used here stay exact, e.g. mul(2048, 1024) is
  // 2097152 and mul(1000, 3) is 3000.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// The target text carries its own closing quote and any further attributes, so "vdb' bus='virtio'"
// closes as <target dev='vdb' bus='virtio'/>; both callers get a raw, read-only device.
std::string diskLines(std::string_view device, std::string_view path, std::string_view target) {
  std::string out;
  out.append("\n    <disk type='file' device='").append(device).append("'>");
  out.append("\n      <driver name='qemu' type='raw'/>");
  out.append("\n      <source file='").append(util::xmlEscape(path)).append("'/>");
  out.append("\n      <target dev='").append(target).append("/>");
  out.append("\n      <readonly/>");
  out.append("\n    </disk>");
  return out;
}

}  // namespace

// A model gives an exact custom CPU, and nesting adds the two optional features inside the same
// element, e.g. cpuTag("", true) gives <cpu mode='host-model'>, both features, then </cpu>.
std::string cpuTag(std::string_view cpuModel, bool nested) {
  std::string tag;
  if (!cpuModel.empty()) {
    tag.append("<cpu mode='custom' match='exact'><model>").append(util::xmlEscape(cpuModel)).append("</model>");
  } else if (nested) {
    // libvirt refuses features without a model; host-model supplies one.
    tag.append("<cpu mode='host-model'>");
  } else {
    // With neither a model nor nesting there is no cpu element, and domainXML then writes only an
    // indented empty line.
    return tag;
  }
  if (nested) tag.append(kNestedFeatures);
  tag.append("</cpu>");
  return tag;
}

std::string isoCD(std::string_view p) {
  if (p.empty()) return {};
  // The cdrom sits on IDE as hdb, beside the virtio system disk vda.
  return diskLines("cdrom", p, "hdb' bus='ide'");
}

std::string seedCD(std::string_view p) {
  if (p.empty()) return {};
  // A cdrom cannot sit on the virtio bus; cloud-init finds the seed by its
  // volume label on any block device, so a read-only disk serves.
  return diskLines("disk", p, "vdb' bus='virtio'");
}

std::string macLine(std::string_view mac) {
  if (mac.empty()) return {};
  std::string out;
  out.append("\n      <mac address='").append(util::xmlEscape(mac)).append("'/>");
  return out;
}

std::string bw(int64_t rx, int64_t tx) {
  // When only one limit is non-zero, both directions are still written, the other with average 0;
  // e.g. rx 1000 gives peak 2000 and burst 3000.
  if (rx == 0 && tx == 0) return {};
  std::string out;
  out.append("\n      <bandwidth>");
  out.append("\n        <inbound  average='").append(std::to_string(rx));
  out.append("' peak='").append(std::to_string(mul(rx, 2)));
  out.append("' burst='").append(std::to_string(mul(rx, 3))).append("'/>");
  out.append("\n        <outbound average='").append(std::to_string(tx));
  out.append("' peak='").append(std::to_string(mul(tx, 2)));
  out.append("' burst='").append(std::to_string(mul(tx, 3))).append("'/>");
  out.append("\n      </bandwidth>");
  return out;
}

std::string domainXML(const DomainSpec& s) {
  std::string x;
  x.reserve(1536);
  // The document starts with a line break; an empty type falls back to qemu, and any other value
  // is escaped as given.
  x.append("\n<domain type='").append(s.domainType.empty() ? "qemu" : util::xmlEscape(s.domainType)).append("'>");
  x.append("\n  <name>").append(util::xmlEscape(s.name)).append("</name>");
  // The payload reader bounds ramMiB, so 2048 MiB is written as exactly 2097152 KiB.
  x.append("\n  <memory unit='KiB'>").append(std::to_string(mul(s.ramMiB, 1024))).append("</memory>");
  x.append("\n  <vcpu placement='static'>").append(std::to_string(s.cpu)).append("</vcpu>");
  x.append("\n  ").append(cpuTag(s.cpuModel, s.nested));
  x.append("\n  <os>");
  x.append("\n    <type arch='x86_64' machine='pc'>hvm</type>");
  x.append("\n    <boot dev='hd'/>");
  x.append("\n  </os>");
  x.append("\n  <features><acpi/><apic/></features>");
  x.append("\n  <cputune><shares>").append(std::to_string(s.cpuWeight)).append("</shares></cputune>");
  x.append("\n  <devices>");
  x.append("\n    <emulator>/usr/bin/qemu-system-x86_64</emulator>");
  x.append("\n    <disk type='file' device='disk'>");
  x.append("\n      <driver name='qemu' type='qcow2'/>");
  x.append("\n      <source file='").append(util::xmlEscape(s.diskPath)).append("'/>");
  x.append("\n      <target dev='vda' bus='virtio'/>");
  // The optional cdrom and seed disk each begin with their own line break, so each one either
  // follows the system disk directly or adds nothing.
  x.append("\n    </disk>").append(isoCD(s.isoPath)).append(seedCD(s.seedISO));
  x.append("\n    <interface type='bridge'>").append(macLine(s.mac));
  x.append("\n      <source bridge='").append(util::xmlEscape(s.netIf)).append("'/>");
  x.append("\n      <model type='virtio'/>");
  // bw begins with its own line break, so with both limits at 0 this line holds only indentation
  // followed by the trailing comment.
  x.append("\n      ").append(bw(s.netRx, s.netTx)).append("            <!-- <- сюда вставляем bandwidth -->");
  x.append("\n    </interface>");
  x.append("\n    <channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>");
  // Port -1 leaves the choice of VNC port to libvirt, which assigns one when the machine starts.
  x.append("\n    <graphics type='vnc' port='-1' passwd='").append(util::xmlEscape(s.vncPass)).append("'/>");
  x.append("\n  </devices>");
  x.append("\n</domain>");
  return x;
}

}  // namespace tasks
