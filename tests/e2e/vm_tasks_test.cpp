// VM tasks against the real libvirt daemon and QEMU, driven over HTTP as the
// panel drives them: create (with and without a seed image, refused, invalid),
// reboot, snapshots, hard reboot, delete and migration.
#include <gtest/gtest.h>

#include <cstdio>
#include <pugixml.hpp>
#include <regex>

#include "agent_process.h"
#include "host.h"
#include "http_client.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Default wait for log lines that mark the end of a task.
constexpr auto kTaskLimit = 120s;

// Secrets and VNC port that a successful create_vm reports in its message.
struct Credentials {
  std::string rootPass;
  std::string vncPass;
  int vncPort = 0;
};

// "root=<16> vnc_pass=<8> vnc_port=N"
std::optional<Credentials> parseSuccess(const nlohmann::json& result) {
  // Anchored at both ends: for "root=" followed by 16 letters or digits, " vnc_pass=" followed by
  // 8, and " vnc_port=5901", vncPort becomes 5901; other lengths or extra text give nullopt.
  static const std::regex shape("^root=([A-Za-z0-9]{16}) vnc_pass=([A-Za-z0-9]{8}) vnc_port=([0-9]+)$");
  std::smatch m;
  // A result without "message" gives "", which never matches.
  std::string msg = result.value("message", "");
  if (!std::regex_match(msg, m, shape)) return std::nullopt;
  return Credentials{m[1], m[2], std::stoi(m[3])};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  // Measured on the steady clock, which is not moved by wall-clock changes; the value is
  // fractional seconds, printed with two decimals.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string seedPath(const std::string& name) { return "/var/lib/libvirt/images/" + name + "-seed.iso"; }

// One agent and one panel for every test of this file; each test uses
// machine names of its own.
class VmTasks : public testing::Test {
 protected:
  void SetUp() override {
    // agent_ stays null when SetUpTestSuite failed, so each test fails here instead of
    // dereferencing it.
    if (!agent_) GTEST_FAIL() << "no agent (see the set-up failure above)";
  }
  static void SetUpTestSuite() {
    // The panel is created first because the agent is started with its URL.
    panel_ = std::make_unique<RecordingPanel>();
    agent_ = std::make_unique<AgentProcess>(
        AgentProcess::start({.workers = 2, .panelURL = panel_->url()}, newWorkDir("vm-tasks")));
  }
  static void TearDownTestSuite() {
    if (!agent_) return;
    EXPECT_TRUE(agent_->running()) << "the agent ended during the VM tests";
    // The agent is stopped before its TMPDIR is checked, so the check sees what it left after
    // exiting.
    agent_->stop();
    expectNoTempFiles(*agent_);
    // The agent is released before the panel it posts results to.
    agent_.reset();
    panel_.reset();
  }

  const AgentProcess& agent() { return *agent_; }
  RecordingPanel& panel() { return *panel_; }

  void task(const std::string& type, const nlohmann::json& payload) {
    // These tasks carry no task_id and a fixed vm_id 7, so tests follow them through log lines
    // rather than panel results.
    queueTask(agent(), {{"type", type}, {"vm_id", 7}, {"payload", payload}});
  }
  ::testing::AssertionResult logged(const std::string& line, std::chrono::milliseconds limit = kTaskLimit,
                                    size_t count = 1) {
    // Waits for count occurrences of line; returning an AssertionResult lets
    // ASSERT_TRUE(logged(...)) print the whole agent log on failure.
    if (agent().waitForLog(line, limit, count)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no log line with \"" << line << "\" in:\n" << agent().log();
  }

  static std::unique_ptr<RecordingPanel> panel_;
  static std::unique_ptr<AgentProcess> agent_;
};

std::unique_ptr<RecordingPanel> VmTasks::panel_;
std::unique_ptr<AgentProcess> VmTasks::agent_;

// The whole life of a machine with a cloud-init seed image and bandwidth
// limits: create, check what libvirt holds, reboot, two snapshots, delete.
TEST_F(VmTasks, SeededMachineLivesAndIsDeletedWithItsSnapshots) {
  const std::string name = suiteName("seeded");
  const std::string disk = makeEmptyDisk(suiteDir(), name);
  nlohmann::json payload = vmPayload(name, disk);
  // With os_id set the agent builds a cloud-init seed image; the plain test below omits it.
  payload["os_id"] = "debian-12";
  payload["ip"] = "10.0.0.15";
  // The XML checks below expect peak at twice and burst at three times each limit: 1000 gives 2000
  // and 3000, 500 gives 1000 and 1500.
  payload["net_rx_limit"] = 1000;
  payload["net_tx_limit"] = 500;

  auto start = std::chrono::steady_clock::now();
  nlohmann::json result = createVM(agent(), panel(), "seeded-1", payload);
  std::printf("[figures] create_vm with a seed image, POST /task to result: %.2f s\n", secondsSince(start));
  ASSERT_EQ(result.value("status", ""), "success") << result.dump() << "\n" << agent().log();
  std::optional<Credentials> cred = parseSuccess(result);
  ASSERT_TRUE(cred) << result.dump();
  // Greater than 5899 means a port of at least 5900.
  EXPECT_GT(cred->vncPort, 5899);
  EXPECT_EQ(domainState(name), "running");

  // The seed image: readable by its owner only, and no clear root password.
  const std::string seed = seedPath(name);
  ASSERT_TRUE(fileExists(seed));
  // Any group or other permission bit fails the check; the mode is printed in octal.
  EXPECT_EQ(fileMode(seed) & 0077, 0) << std::oct << fileMode(seed);
  const std::string seedBytes = readFile(seed);
  // A raw byte search of the whole image, so the password must not appear anywhere in it.
  EXPECT_EQ(seedBytes.find(cred->rootPass), std::string::npos) << "the root password is in the seed in clear";
  EXPECT_NE(seedBytes.find("root:$6$"), std::string::npos) << "no SHA-512 crypt hash in user-data";

  // What libvirt holds: the seed disk, the bandwidth, the VNC password and port.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(domainXML(name).c_str()));
  pugi::xml_node devices = doc.child("domain").child("devices");
  // Finds the disk element whose source file is the seed path; the comparison is std::string
  // against const char*, so contents are compared.
  pugi::xml_node seedDisk = devices.find_child([&](pugi::xml_node n) {
    return std::string(n.name()) == "disk" && seed == n.child("source").attribute("file").value();
  });
  ASSERT_TRUE(seedDisk) << "no disk with the seed image";
  EXPECT_TRUE(seedDisk.child("readonly"));
  EXPECT_STREQ(seedDisk.child("target").attribute("dev").value(), "vdb");
  // Looks at the first interface element only.
  pugi::xml_node bw = devices.child("interface").child("bandwidth");
  ASSERT_TRUE(bw) << "no bandwidth element";
  EXPECT_EQ(bw.child("inbound").attribute("average").as_llong(), 1000);
  EXPECT_EQ(bw.child("inbound").attribute("peak").as_llong(), 2000);
  EXPECT_EQ(bw.child("inbound").attribute("burst").as_llong(), 3000);
  EXPECT_EQ(bw.child("outbound").attribute("average").as_llong(), 500);
  EXPECT_EQ(bw.child("outbound").attribute("peak").as_llong(), 1000);
  EXPECT_EQ(bw.child("outbound").attribute("burst").as_llong(), 1500);
  EXPECT_STREQ(devices.child("interface").child("source").attribute("bridge").value(), "br0");
  pugi::xml_node vnc = devices.child("graphics");
  // passwd is a const char*, so EXPECT_EQ against std::string compares text, not pointers.
  EXPECT_EQ(vnc.attribute("passwd").value(), cred->vncPass);
  EXPECT_EQ(vnc.attribute("port").as_int(), cred->vncPort);

  const std::string agentLog = agent().log();
  EXPECT_EQ(agentLog.find(cred->rootPass), std::string::npos) << "root password in the log";
  EXPECT_EQ(agentLog.find(cred->vncPass), std::string::npos) << "VNC password in the log";

  task("reboot_vm", {{"name", name}});
  ASSERT_TRUE(logged("[reboot_vm] VM " + name + " перезапущена"));
  EXPECT_EQ(domainState(name), "running");

  task("snapshot_vm", {{"name", name}, {"snapshot_name", "e2e-named"}});
  // The named snapshot's line also contains the text waited for next, so that wait asks for two
  // occurrences.
  ASSERT_TRUE(logged("[snapshot_vm] Snapshot e2e-named успешно создан для ВМ " + name));
  task("snapshot_vm", {{"name", name}});
  // Count 2: the named snapshot's line is the first, so this waits for the unnamed snapshot to
  // finish.
  ASSERT_TRUE(logged("успешно создан для ВМ " + name, kTaskLimit, 2));
  std::vector<std::string> snaps = snapshotNames(name);
  ASSERT_EQ(snaps.size(), 2u) << virsh({"snapshot-list", name}).output;
  EXPECT_NE(std::find(snaps.begin(), snaps.end(), "e2e-named"), snaps.end());
  // Exactly one snapshot must have the generated form "snap-" plus ten digits.
  EXPECT_EQ(std::count_if(snaps.begin(), snaps.end(),
                          [](const std::string& s) { return std::regex_match(s, std::regex("^snap-[0-9]{10}$")); }),
            1);

  // Passing the seed path asks the agent to remove the seed image as well.
  task("delete_vm", {{"name", name}, {"disk_path", disk}, {"cloud_init_path", seed}});
  ASSERT_TRUE(logged("[delete_vm] ВМ " + name + " успешно удалена"));
  EXPECT_EQ(domainState(name), "");
  EXPECT_FALSE(fileExists(disk));
  EXPECT_FALSE(fileExists(seed));
  // A limit of 1 second: by the time the completion line is seen, the test expects this line in
  // the log already.
  EXPECT_TRUE(logged("[delete_vm] диск " + disk + " удалён", 1s));
  EXPECT_TRUE(logged("[delete_vm] cloud-init ISO " + seed + " удалён", 1s));
}

// Without "os_id" no seed image is made; a machine that is shut off starts
// again with a hard reboot; delete without a seed path removes the disk.
TEST_F(VmTasks, PlainMachineHardRebootsFromShutOff) {
  const std::string name = suiteName("plain");
  const std::string disk = makeEmptyDisk(suiteDir(), name);

  auto start = std::chrono::steady_clock::now();
  nlohmann::json result = createVM(agent(), panel(), "plain-1", vmPayload(name, disk));
  std::printf("[figures] create_vm without a seed image, POST /task to result: %.2f s\n", secondsSince(start));
  ASSERT_EQ(result.value("status", ""), "success") << result.dump() << "\n" << agent().log();
  ASSERT_TRUE(parseSuccess(result)) << result.dump();
  EXPECT_EQ(domainState(name), "running");
  EXPECT_FALSE(fileExists(seedPath(name)));
  // The task-tagged line must be absent from the log.
  EXPECT_EQ(agent().countInLog("[plain-1] generating cloud-init ISO"), 0u);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(domainXML(name).c_str()));
  size_t disks = 0;
  // Every disk element is counted and each must point at the given disk, so a seed disk would show
  // up as a second one.
  for (pugi::xml_node d : doc.child("domain").child("devices").children("disk")) {
    ++disks;
    EXPECT_STREQ(d.child("source").attribute("file").value(), disk.c_str());
  }
  EXPECT_EQ(disks, 1u);
  EXPECT_FALSE(doc.child("domain").child("devices").child("interface").child("bandwidth"));

  // Forced off outside the agent, so the hard reboot must start a machine that is shut off.
  ASSERT_EQ(virsh({"destroy", name}).status, 0);
  ASSERT_EQ(domainState(name), "shut off");
  task("reboot_hard_vm", {{"name", name}});
  ASSERT_TRUE(logged("[reboot_hard_vm] VM " + name + " restarted (hard reboot)"));
  EXPECT_EQ(domainState(name), "running");

  // The shared agent's log holds lines of other tests, so a baseline count is taken and compared
  // after the delete.
  const size_t seedLines = agent().countInLog("cloud-init ISO");
  task("delete_vm", {{"name", name}, {"disk_path", disk}});
  ASSERT_TRUE(logged("[delete_vm] ВМ " + name + " успешно удалена"));
  EXPECT_EQ(domainState(name), "");
  EXPECT_FALSE(fileExists(disk));
  EXPECT_EQ(agent().countInLog("cloud-init ISO"), seedLines) << "a seed line without a seed path";
}

// A definition that libvirt refuses (no name): the error result carries
// libvirt's text, the same text as the log line.
TEST_F(VmTasks, RefusedDefinitionPostsLibvirtText) {
  const std::string disk = makeEmptyDisk(suiteDir(), suiteName("refused"));
  // The name key is erased afterwards, so the definition has no name at all rather than an empty
  // one.
  nlohmann::json payload = vmPayload("", disk);
  payload.erase("name");

  nlohmann::json result = createVM(agent(), panel(), "refused-1", payload);
  EXPECT_EQ(result.value("status", ""), "error") << result.dump();
  const std::string msg = result.value("message", "");
  // rfind at position 0 equal to 0 means the message starts with libvirt's error prefix.
  EXPECT_EQ(msg.rfind("virError(Code=", 0), 0u) << msg;
  EXPECT_NE(msg.find("name"), std::string::npos) << msg;
  // The log line must carry exactly the text posted to the panel.
  EXPECT_TRUE(logged("[refused-1] DomainDefineXML error: " + msg, 1s));
  // No domain owns this disk, so the test removes it itself.
  std::remove(disk.c_str());
}

// A payload without "ram": an error result, and the agent goes on serving and
// running tasks.
TEST_F(VmTasks, MissingRamIsAnErrorResultAndTheAgentGoesOn) {
  // This disk path is never created.
  nlohmann::json payload = vmPayload(suiteName("noram"), suiteDir() + "/none.qcow2");
  payload.erase("ram");

  nlohmann::json result = createVM(agent(), panel(), "noram-1", payload);
  EXPECT_EQ(result.value("status", ""), "error") << result.dump();
  EXPECT_NE(result.value("message", "").find("ram"), std::string::npos) << result.dump();
  EXPECT_TRUE(logged("[noram-1] invalid payload", 1s));

  // The agent still answers HTTP after the invalid task.
  HttpAnswer ping = httpRequest("GET", agent().base() + "/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"status":"pong"})");
  // A second task with the same payload must also produce a result, showing the worker went on
  // taking tasks.
  nlohmann::json second = createVM(agent(), panel(), "noram-2", payload);
  EXPECT_EQ(second.value("status", ""), "error") << "the next task did not run";
}

// A destination that does not answer: the log line, and the machine stays
// here, running.
TEST_F(VmTasks, MigrationToSilentDestinationLeavesTheMachineHere) {
  const std::string name = suiteName("nomigrate");
  const std::string disk = makeEmptyDisk(suiteDir(), name);
  nlohmann::json result = createVM(agent(), panel(), "nomigrate-1", vmPayload(name, disk));
  ASSERT_EQ(result.value("status", ""), "success") << result.dump() << "\n" << agent().log();

  // Port 9 (discard) on loopback: nothing listens there.
  task("migrate_vm", {{"name", name}, {"dest_uri", "qemu+tcp://127.0.0.1:9/system"}});
  ASSERT_TRUE(logged("[migrate_vm] dest connect error: "));
  // Counted over the whole shared log, not only this machine's lines.
  EXPECT_EQ(agent().countInLog("успешно мигрирована"), 0u);
  EXPECT_EQ(domainState(name), "running");

  task("delete_vm", {{"name", name}, {"disk_path", disk}});
  ASSERT_TRUE(logged("[delete_vm] ВМ " + name + " успешно удалена"));
}

// Live migration to the second daemon (scripts/libvirt-start.sh): the disk on
// storage both daemons count as shared, the seed image on the same path.
TEST_F(VmTasks, LiveMigrationToPeer) {
  std::optional<std::string> peer = peerURI();
  std::optional<std::string> shared = sharedDir();
  // Runs only when the peer daemon and shared storage are configured.
  if (!peer || !shared) GTEST_SKIP() << "no migration peer (see scripts/libvirt-start.sh)";

  const std::string name = suiteName("migrate");
  // The disk goes on storage both daemons reach, so only memory and state move.
  const std::string disk = makeEmptyDisk(*shared, name);
  nlohmann::json payload = vmPayload(name, disk);
  payload["os_id"] = "debian-12";
  payload["ip"] = "10.0.0.16";
  payload["net_rx_limit"] = 1000;
  nlohmann::json result = createVM(agent(), panel(), "migrate-1", payload);
  ASSERT_EQ(result.value("status", ""), "success") << result.dump() << "\n" << agent().log();

  auto start = std::chrono::steady_clock::now();
  task("migrate_vm", {{"name", name}, {"dest_uri", *peer}});
  // The outcome is kept so the destination checks run only after a migration, while the cleanup
  // below runs either way.
  const bool migrated = logged("[migrate_vm] VM " + name + " успешно мигрирована на " + *peer);
  EXPECT_TRUE(migrated);
  std::printf("[figures] live migration of a running 128 MiB guest to the peer: %.2f s\n", secondsSince(start));
  if (migrated) {
    // An empty state means the source daemon no longer has the machine defined.
    EXPECT_EQ(domainState(name), "") << "the source definition is still here";
    EXPECT_EQ(domainState(name, *peer), "running");
    // The bandwidth element must survive the migration into the peer's definition.
    EXPECT_NE(virsh({"dumpxml", name}, *peer).output.find("<bandwidth>"), std::string::npos);
  }

  // The machine may end on either daemon depending on the outcome, so both are cleaned, then the
  // disk and the seed image.
  removeDomain(name, *peer);
  removeDomain(name);
  std::remove(disk.c_str());
  std::remove(seedPath(name).c_str());
}

}  // namespace
}  // namespace e2e
