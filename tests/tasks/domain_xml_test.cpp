// The domain document, byte for byte, from create_vm payloads.
#include "tasks/domain_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tasks/create_vm_payload.h"

namespace tasks {
namespace {

// The document for a payload, as the create task builds it; `seedISO` and
// `mac` as the task makes them when it builds a seed image.
std::string documentFor(const char* payloadJSON, const std::string& seedISO = "", const std::string& mac = "",
                        const std::string& domainType = "qemu") {
  // The payload goes through the same reader the create task uses; a reading error is reported
  // with its text and yields an empty document, so the comparison that follows fails as well.
  auto r = readCreateVMPayload(nlohmann::json::parse(payloadJSON));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r) return {};
  const CreateVMPayload& v = *r;
  // Every field comes from the read payload except the domain type, seed ISO and MAC passed in,
  // and a fixed VNC password, the one kBase carries.
  return domainXML({.domainType = domainType, .name = v.name, .ramMiB = v.ram, .cpu = v.cpu,
                    .cpuModel = v.cpuModel, .nested = v.nested, .cpuWeight = v.cpuWeight,
                    .diskPath = v.diskPath, .isoPath = v.isoPath, .seedISO = seedISO, .netIf = v.netIf,
                    .mac = mac, .netRx = v.netRx, .netTx = v.netTx, .vncPass = "Ab3dEf7h"});
}

// The document of the smallest payload: only the required numbers.
const std::string kBase = R"(
<domain type='qemu'>
  <name></name>
  <memory unit='KiB'>2097152</memory>
  <vcpu placement='static'>2</vcpu>
  
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <boot dev='hd'/>
  </os>
  <features><acpi/><apic/></features>
  <cputune><shares>1024</shares></cputune>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file=''/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <interface type='bridge'>
      <source bridge=''/>
      <model type='virtio'/>
                  <!-- <- сюда вставляем bandwidth -->
    </interface>
    <channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>
    <graphics type='vnc' port='-1' passwd='Ab3dEf7h'/>
  </devices>
</domain>)";

// Where another document differs from kBase: the first `from` in it becomes `to`.
struct Change {
  // `from` must occur in the document as it stands when this change is applied.
  std::string_view from, to;
};

// Applies the changes in order, each to the document as already changed and only at the first
// match; a `from` not found is reported as a failure and skipped.
std::string changed(std::string doc, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    const size_t at = doc.find(c.from);
    EXPECT_NE(at, std::string::npos) << "not in the document: " << c.from;
    if (at != std::string::npos) doc.replace(at, c.from.size(), c.to);
  }
  return doc;
}

// The line of the empty cpu element, and what follows the last device of the
// disks and of the interface: where optional pieces go.
constexpr std::string_view kNoCpu = "\n  \n  <os>";
// The cdrom and seed disks go right after the main disk, before the interface.
constexpr std::string_view kAfterDisk = "    </disk>\n    <interface";
// Bandwidth goes between the model line and the interface's trailing comment.
constexpr std::string_view kNoBandwidth = "      <model type='virtio'/>\n                  <!--";
// A MAC line goes right after the interface's opening tag.
constexpr std::string_view kNoMac = "<interface type='bridge'>\n";

// One whole-document check: the payload, the seed ISO, MAC and domain type handed to documentFor,
// and the edits that turn kBase into the expected document.
struct DocCase {
  const char* label;
  const char* payload;
  const char* seedISO;
  const char* mac;
  const char* domainType;
  std::vector<Change> changes;  // from kBase
};

// Worked numbers: ram is in MiB and becomes KiB, so 2048 gives 2097152 and 1024.7 gives 1048576
// with the fraction dropped; cpu 2.9 gives 2 vcpus; an rx limit of 1000 gives average 1000, peak
// 2000, burst 3000, and a tx limit of -2.5 gives -2, -4, -6.
const DocCase kDocCases[] = {
    {"only the required numbers", R"({"cpu": 2, "cpu_weight": 1024, "ram": 2048})", "", "", "qemu", {}},
    {"everything given",
     R"({"name": "vm1", "cpu": 2.9, "ram": 1024.7, "cpu_weight": 512, "cpu_model": "Skylake-Client",
         "nested_virt": true, "disk_path": "/var/lib/libvirt/images/vm1.qcow2",
         "iso_path": "/iso/debian.iso", "os_id": "12", "net_interface": "br0", "ip": "10.0.0.15",
         "net_rx_limit": 1000, "net_tx_limit": 500, "unknown": [1]})",
     "/var/lib/libvirt/images/vm1-seed.iso", "52:54:00:0a:1b:2c", "kvm",
     {{"<domain type='qemu'>", "<domain type='kvm'>"},
      {"<name></name>", "<name>vm1</name>"},
      {"2097152", "1048576"},
      {kNoCpu,
       "\n  <cpu mode='custom' match='exact'><model>Skylake-Client</model><feature policy='optional' "
       "name='vmx'/><feature policy='optional' name='svm'/></cpu>\n  <os>"},
      {"<shares>1024</shares>", "<shares>512</shares>"},
      {"<source file=''/>", "<source file='/var/lib/libvirt/images/vm1.qcow2'/>"},
      {kAfterDisk,
       "    </disk>\n"
       "    <disk type='file' device='cdrom'>\n"
       "      <driver name='qemu' type='raw'/>\n"
       "      <source file='/iso/debian.iso'/>\n"
       "      <target dev='hdb' bus='ide'/>\n"
       "      <readonly/>\n"
       "    </disk>\n"
       "    <disk type='file' device='disk'>\n"
       "      <driver name='qemu' type='raw'/>\n"
       "      <source file='/var/lib/libvirt/images/vm1-seed.iso'/>\n"
       "      <target dev='vdb' bus='virtio'/>\n"
       "      <readonly/>\n"
       "    </disk>\n"
       "    <interface"},
      {kNoMac, "<interface type='bridge'>\n      <mac address='52:54:00:0a:1b:2c'/>\n"},
      {"<source bridge=''/>", "<source bridge='br0'/>"},
      {kNoBandwidth,
       "      <model type='virtio'/>\n"
       "      \n"
       "      <bandwidth>\n"
       "        <inbound  average='1000' peak='2000' burst='3000'/>\n"
       "        <outbound average='500' peak='1000' burst='1500'/>\n"
       "      </bandwidth>            <!--"}}},
    {"nested without a model, limits as text",
     R"({"name": "n1", "cpu": 1, "cpu_weight": 100, "ram": 512, "nested_virt": true,
         "net_rx_limit": "1000", "disk_path": "/d.qcow2", "net_interface": "virbr0"})",
     "", "", "qemu",
     {{"<name></name>", "<name>n1</name>"},
      {"2097152", "524288"},
      {">2</vcpu>", ">1</vcpu>"},
      {kNoCpu,
       "\n  <cpu mode='host-model'><feature policy='optional' name='vmx'/><feature policy='optional' "
       "name='svm'/></cpu>\n  <os>"},
      {"<shares>1024</shares>", "<shares>100</shares>"},
      {"<source file=''/>", "<source file='/d.qcow2'/>"},
      {"<source bridge=''/>", "<source bridge='virbr0'/>"}}},
    {"markup in values is escaped",
     R"({"name": "a'b<c>&\"d", "cpu": 1, "cpu_weight": 1, "ram": 1, "cpu_model": "x</model>",
         "disk_path": "/d'/><disk", "net_interface": "br&0", "net_tx_limit": -2.5})",
     "", "52:54:00'/><x", "",
     {{"<name></name>", "<name>a&apos;b&lt;c&gt;&amp;&quot;d</name>"},
      {"2097152", "1024"},
      {">2</vcpu>", ">1</vcpu>"},
      {kNoCpu, "\n  <cpu mode='custom' match='exact'><model>x&lt;/model&gt;</model></cpu>\n  <os>"},
      {"<shares>1024</shares>", "<shares>1</shares>"},
      {"<source file=''/>", "<source file='/d&apos;/&gt;&lt;disk'/>"},
      {kNoMac, "<interface type='bridge'>\n      <mac address='52:54:00&apos;/&gt;&lt;x'/>\n"},
      {"<source bridge=''/>", "<source bridge='br&amp;0'/>"},
      {kNoBandwidth,
       "      <model type='virtio'/>\n"
       "      \n"
       "      <bandwidth>\n"
       "        <inbound  average='0' peak='0' burst='0'/>\n"
       "        <outbound average='-2' peak='-4' burst='-6'/>\n"
       "      </bandwidth>            <!--"}}},
};

// Each document is compared whole, so any stray byte, including the blank lines and spacing kBase
// carries, fails the case.
TEST(DomainXML, DocumentsByteForByte) {
  for (const DocCase& c : kDocCases) {
    // Beyond the listed edits a case keeps what kBase has: os_id, ip and the unknown key add
    // nothing, a limit given as text adds no bandwidth, and an empty domain type still yields type
    // 'qemu'; markup characters ' " < > & become &apos; &quot; &lt; &gt; &amp; in names, paths,
    // the model and the MAC alike.
    EXPECT_EQ(documentFor(c.payload, c.seedISO, c.mac, c.domainType), changed(kBase, c.changes)) << c.label;
  }
}

// cpuTag gives nothing with neither a model nor nesting, host-model when only nesting is asked,
// and a custom exact model otherwise; nesting adds the optional vmx and svm features.
TEST(DomainXML, CpuElement) {
  struct {
    const char* model;
    bool nested;
    const char* want;
  } cases[] = {
      {"", false, ""},
      {"", true,
       "<cpu mode='host-model'><feature policy='optional' name='vmx'/>"
       "<feature policy='optional' name='svm'/></cpu>"},
      {"EPYC", false, "<cpu mode='custom' match='exact'><model>EPYC</model></cpu>"},
      {"EPYC", true,
       "<cpu mode='custom' match='exact'><model>EPYC</model><feature policy='optional' name='vmx'/>"
       "<feature policy='optional' name='svm'/></cpu>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpuTag(c.model, c.nested), c.want) << c.model << " " << c.nested;
  }
}

// Only a JSON true turns nesting on: the string "true" and the number 1 both leave the empty cpu
// line of kBase in place.
TEST(DomainXML, NestedOnlyForJsonTrue) {
  for (const char* p : {R"({"cpu":1,"cpu_weight":1,"ram":1,"nested_virt":"true"})",
                        R"({"cpu":1,"cpu_weight":1,"ram":1,"nested_virt":1})"}) {
    EXPECT_NE(documentFor(p).find("\n  \n  <os>"), std::string::npos) << p;
  }
}

// bw takes the rx and tx averages; peak is twice and burst three times the average, and once
// either is non-zero both directions are written, the other as zeros.
TEST(DomainXML, BandwidthLines) {
  EXPECT_EQ(bw(0, 0), "");
  EXPECT_EQ(bw(1000, 0),
            "\n      <bandwidth>"
            "\n        <inbound  average='1000' peak='2000' burst='3000'/>"
            "\n        <outbound average='0' peak='0' burst='0'/>"
            "\n      </bandwidth>");
  EXPECT_EQ(bw(0, 7),
            "\n      <bandwidth>"
            "\n        <inbound  average='0' peak='0' burst='0'/>"
            "\n        <outbound average='7' peak='14' burst='21'/>"
            "\n      </bandwidth>");
}

// An empty MAC gives no line at all; otherwise the line begins with its own newline and
// indentation.
TEST(DomainXML, MacLine) {
  EXPECT_EQ(macLine(""), "");
  EXPECT_EQ(macLine("52:54:00:ff:00:7e"), "\n      <mac address='52:54:00:ff:00:7e'/>");
}

// isoCD, like the other pieces, begins each line with a newline so it can follow the preceding
// element directly; an empty path gives nothing.
TEST(DomainXML, CdromLines) {
  EXPECT_EQ(isoCD(""), "");
  EXPECT_EQ(isoCD("/i.iso"),
            "\n    <disk type='file' device='cdrom'>"
            "\n      <driver name='qemu' type='raw'/>"
            "\n      <source file='/i.iso'/>"
            "\n      <target dev='hdb' bus='ide'/>"
            "\n      <readonly/>"
            "\n    </disk>");
  // seedCD shares the empty case; its non-empty form, a read-only raw virtio disk vdb, is checked
  // only in the whole-document case "everything given".
  EXPECT_EQ(seedCD(""), "");
}

}  // namespace
}  // namespace tasks
