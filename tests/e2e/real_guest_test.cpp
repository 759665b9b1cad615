// A real Debian 12 guest (scripts/guest-image.sh) created through POST /task
// as the panel creates machines, booted from exactly what the agent defined:
// it must come up with its network, its host name, the root password and SSH
// log-in that the panel hands out, power itself off, and really reboot on
// reboot_vm. The guest is observed only through its disk: the bridge has no
// address and no uplink, and nothing is ever sent to the guest's address.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "guest_disk.h"
#include "host.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Software emulation on a loaded 2-core machine: the first boot runs
// cloud-init's whole first-boot work (and waits for a package mirror that is
// not there); the second boot is shorter.
constexpr auto kFirstBootLimit = 20min;
constexpr auto kRebootLimit = 15min;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the agent's "auto" domain type gives on this host: kvm only with
// /dev/kvm and vmx or svm among the CPU flags.
std::string expectedDomainType() {
  if (!fileExists("/dev/kvm")) return "qemu";
  std::istringstream in(readFile("/proc/cpuinfo"));
  static const std::regex flags("^flags\\s*:.*\\b(vmx|svm)\\b.*");
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, flags)) return "kvm";
  }
  return "qemu";
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool hasLineMatching(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  for (const std::string& line : nonEmptyLines(text)) {
    if (std::regex_search(line, re)) return true;
  }
  return false;
}

// The root password's crypt hash in the seed image's user-data.
std::string seedRootHash(const std::string& seed) {
  std::smatch m;
  const std::string bytes = readFile(seed);
  static const std::regex hash("\n    root:(\\$6\\$[^\n]+)\n");
  if (!std::regex_search(bytes, m, hash)) return "";
  return m[1];
}

class RealGuest : public testing::Test {
 protected:
  void SetUp() override {
    image_ = guestImage();
    if (!image_) GTEST_SKIP() << "AGENT_E2E_GUEST_IMAGE is not set (scripts/test.sh builds the guest)";
    panel_ = std::make_unique<RecordingPanel>();
    agent_ = std::make_unique<AgentProcess>(
        AgentProcess::start({.workers = 2, .panelURL = panel_->url()}, newWorkDir("real-guest")));
    scratch_ = newWorkDir("guest-disk");
  }
  void TearDown() override {
    if (!agent_) return;
    EXPECT_TRUE(agent_->running()) << "the agent ended during the test";
    agent_->stop();
    expectNoTempFiles(*agent_);
  }

  void task(const std::string& type, const nlohmann::json& payload) {
    queueTask(*agent_, {{"type", type}, {"vm_id", 7}, {"payload", payload}});
  }

  // Reads the report directory until `ready` holds for it, while the domain
  // runs; fails when the domain stops or time runs out.
  GuestFiles waitForReport(const std::string& name, const std::string& disk,
                           const std::function<bool(const GuestFiles&)>& ready, std::chrono::minutes limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GuestFiles last;
    // Nothing to read before cloud-init has run.
    std::this_thread::sleep_for(45s);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string state = domainState(name);
      if (state != "running") {
        ADD_FAILURE() << "the guest is " << state << " before its report was ready";
        return last;
      }
      last = readGuestReport(*image_, disk, scratch_, /*running=*/true);
      if (last.error.empty() && ready(last)) return last;
      std::this_thread::sleep_for(15s);
    }
    ADD_FAILURE() << "no report within the limit; last read: " << last.error;
    return last;
  }

  // Waits until the domain is shut off; false on time-out.
  bool waitForShutOff(const std::string& name, std::chrono::minutes limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (domainState(name) == "shut off") return true;
      std::this_thread::sleep_for(5s);
    }
    return false;
  }

  std::optional<GuestImage> image_;
  std::unique_ptr<RecordingPanel> panel_;
  std::unique_ptr<AgentProcess> agent_;
  std::string scratch_;
};

TEST_F(RealGuest, BootsWithItsNetworkAndPasswordPowersOffAndReboots) {
  const std::string name = suiteName("guest");
  const std::string disk = copyGuestDisk(*image_, suiteDir(), name);
  const std::string seed = "/var/lib/libvirt/images/" + name + "-seed.iso";
  nlohmann::json payload = vmPayload(name, disk);
  payload["cpu"] = 2;
  payload["ram"] = 1024;
  payload["os_id"] = "debian-12";
  payload["ip"] = "10.77.0.15";
  payload["net_interface"] = "br0";

  const auto created = std::chrono::steady_clock::now();
  nlohmann::json result = createVM(*agent_, *panel_, "guest-1", payload);
  ASSERT_EQ(result.value("status", ""), "success") << result.dump() << "\n" << agent_->log();
  const std::string rootHash = seedRootHash(seed);
  ASSERT_FALSE(rootHash.empty()) << "no root hash in the seed image";

  // The document as libvirt holds it: our MAC address, ACPI, the guest
  // agent's channel, the domain type this host supports.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(domainXML(name).c_str()));
  pugi::xml_node dom = doc.child("domain");
  EXPECT_EQ(std::string(dom.attribute("type").value()), expectedDomainType());
  EXPECT_TRUE(dom.child("features").child("acpi"));
  EXPECT_TRUE(dom.child("features").child("apic"));
  pugi::xml_node devices = dom.child("devices");
  const std::string mac = devices.child("interface").child("mac").attribute("address").value();
  EXPECT_TRUE(std::regex_match(mac, std::regex("^52:54:00(:[0-9a-f]{2}){3}$"))) << mac;
  pugi::xml_node channel = devices.find_child([](pugi::xml_node n) {
    return std::string(n.name()) == "channel" &&
           std::string(n.child("target").attribute("name").value()) == "org.qemu.guest_agent.0";
  });
  EXPECT_TRUE(channel) << "no guest agent channel";

  // First boot: cloud-init applies the seed, the report unit writes what the
  // guest saw and leaves the guest running.
  GuestFiles first = waitForReport(
      name, disk, [](const GuestFiles& f) { return f.files.count("boots") && f.files.count("boot-1.txt"); },
      kFirstBootLimit);
  ASSERT_EQ(first.files.count("boot-1.txt"), 1u);
  std::printf("[figures] real guest: create_vm to the first boot's report, read from its disk: %.0f s\n",
              secondsSince(created));

  // reboot_vm while it runs: the guest reboots, and its second boot powers it
  // off. Without a real reboot the domain would keep running.
  const auto rebooted = std::chrono::steady_clock::now();
  task("reboot_vm", {{"name", name}});
  ASSERT_TRUE(agent_->waitForLog("[reboot_vm] VM " + name + " перезапущена", 60s)) << agent_->log();
  ASSERT_TRUE(waitForShutOff(name, kRebootLimit)) << "the guest did not reboot and power itself off; state "
                                                  << domainState(name);
  std::printf("[figures] real guest: reboot_vm to the second boot's power-off: %.0f s\n", secondsSince(rebooted));
  // Shut off by the guest itself, not by a crash or by libvirt.
  EXPECT_NE(virsh({"domstate", "--reason", name}).output.find("shut off (shutdown)"), std::string::npos)
      << virsh({"domstate", "--reason", name}).output;

  GuestFiles after = readGuestReport(*image_, disk, scratch_, /*running=*/false);
  ASSERT_TRUE(after.error.empty()) << after.error;
  const std::vector<std::string> boots = nonEmptyLines(after.files["boots"]);
  ASSERT_EQ(boots.size(), 2u) << after.files["boots"];
  EXPECT_NE(boots[0], boots[1]) << "the boot id did not change";
  ASSERT_EQ(after.files.count("boot-2.txt"), 1u);

  const std::string report = after.files["boot-1.txt"];
  std::map<std::string, std::string> s = reportSections(report);
  SCOPED_TRACE("the first boot's report:\n" + report);
  EXPECT_EQ(s["boot_id"], boots[0] + "\n");

  // eth0, found by the agent's MAC address, with the address, the default
  // route and both DNS servers.
  EXPECT_TRUE(hasLineMatching(s["link"], "^[0-9]+: eth0: .* link/ether " + mac + " "));
  EXPECT_TRUE(hasLineMatching(s["addr"], "^[0-9]+: eth0 +inet 10\\.77\\.0\\.15/24 "));
  EXPECT_TRUE(hasLineMatching(s["route"], "^default via 10\\.77\\.0\\.1 dev eth0\\b"));
  EXPECT_TRUE(hasLineMatching(s["resolv"], "^nameserver 8\\.8\\.8\\.8$"));
  EXPECT_TRUE(hasLineMatching(s["resolv"], "^nameserver 8\\.8\\.4\\.4$"));
  EXPECT_EQ(s["cloud-init-log"].find("from fallback"), std::string::npos);
  EXPECT_TRUE(hasLineMatching(s["cloud-init-log"], "Applying network configuration from ds"));

  // Host name and root password from the seed; root may log in over SSH with it.
  EXPECT_EQ(s["hostname"], name + "\n");
  const std::vector<std::string> shadow = nonEmptyLines(s["shadow"]);
  ASSERT_EQ(shadow.size(), 1u);
  EXPECT_EQ(shadow[0].rfind("root:" + rootHash + ":", 0), 0u) << shadow[0] << "\nseed: " << rootHash;
  EXPECT_TRUE(hasLineMatching(s["sshd"], "^permitrootlogin yes$"));
  EXPECT_TRUE(hasLineMatching(s["sshd"], "^passwordauthentication yes$"));

  // cloud-init ran from the seed; its only errors are the package
  // installation (there is no mirror to reach).
  nlohmann::json ci = nlohmann::json::parse(s["cloud-init-result"], nullptr, false);
  ASSERT_TRUE(ci.is_object()) << s["cloud-init-result"];
  EXPECT_NE(ci["v1"].value("datasource", "").find("NoCloud"), std::string::npos);
  for (const auto& e : ci["v1"]["errors"]) {
    EXPECT_NE(e.dump().find("package"), std::string::npos) << "cloud-init error: " << e.dump();
  }

  // The second boot found its network again.
  std::map<std::string, std::string> s2 = reportSections(after.files["boot-2.txt"]);
  EXPECT_TRUE(hasLineMatching(s2["addr"], "^[0-9]+: eth0 +inet 10\\.77\\.0\\.15/24 "));
  EXPECT_EQ(s2["boot_id"], boots[1] + "\n");

  task("delete_vm", {{"name", name}, {"disk_path", disk}, {"cloud_init_path", seed}});
  ASSERT_TRUE(agent_->waitForLog("[delete_vm] ВМ " + name + " успешно удалена", 120s)) << agent_->log();
  EXPECT_EQ(domainState(name), "");
  EXPECT_FALSE(fileExists(disk));
  EXPECT_FALSE(fileExists(seed));
}

}  // namespace
}  // namespace e2e
