// The agent as the packaged unit runs it: delete_vm of a disk in a storage
// pool outside /var/lib/libvirt/images works under the unit's sandbox
// (scripts/unit-sandbox.sh builds it where systemd is not PID 1), and the
// leftovers of an upload that a crash cut short are removed at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agent_process.h"
#include "host.h"
#include "http_client.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sourcePath(const std::string& rel) { return std::string(AGENT_SOURCE_DIR) + "/" + rel; }

// A directory outside /tmp (the sandbox gives the agent a /tmp of its own)
// and outside /var/lib/libvirt/images; removed at the end.
class OutsideDir {
 public:
  explicit OutsideDir(const std::string& what) : path_("/var/lib/" + suiteName(what)) {
    fs::create_directories(path_);
    chmod(path_.c_str(), 0711);
  }
  ~OutsideDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Defines (without starting) a small domain whose disk is `disk`.
void defineDomain(const std::string& dir, const std::string& name, const std::string& disk) {
  const std::string xml = dir + "/" + name + ".xml";
  std::ofstream(xml) << "<domain type='qemu'><name>" << name << "</name><memory unit='MiB'>64</memory>"
                     << "<vcpu>1</vcpu><os><type arch='x86_64'>hvm</type></os><devices>"
                     << "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" << disk
                     << "'/><target dev='vda' bus='virtio'/></disk></devices></domain>";
  CommandOutput out = virsh({"define", xml});
  ASSERT_EQ(out.status, 0) << out.output;
}

TEST(UnitSandbox, DeleteVmRemovesADiskOutsideLibvirtsDirectory) {
  OutsideDir base("sandbox");
  const std::string shipped = sourcePath("packaging/agent.service");
  // The unit as it was: ProtectSystem=strict, writable only the log and
  // state directories and libvirt's image directory.
  const std::string strict = base.path() + "/strict.service";
  {
    std::ifstream in(shipped);
    std::ofstream out(strict);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ProtectSystem=", 0) == 0) line = "ProtectSystem=strict";
      if (line.rfind("ReadWritePaths=", 0) == 0) line = "ReadWritePaths=/usr/local/agent/logs /usr/local/agent/state -/var/lib/libvirt/images";
      out << line << "\n";
    }
  }
  const struct {
    const char* what;
    std::string unit;
    bool removed;
  } cases[] = {{"shipped unit", shipped, true}, {"ProtectSystem=strict", strict, false}};

  RecordingPanel panel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = base.path() + "/home-" + std::to_string(c.removed);
    const std::string pool = base.path() + "/pool-" + std::to_string(c.removed);
    fs::create_directories(home + "/logs");
    fs::create_directories(home + "/state");
    fs::create_directories(pool);
    const std::string name = suiteName(std::string("sandbox-") + (c.removed ? "full" : "strict"));
    const std::string disk = makeEmptyDisk(pool, name);
    // Undefined by the task; removed here too should the test stop early.
    struct DomainGuard {
      std::string name;
      ~DomainGuard() { removeDomain(name); }
    } guard{name};
    defineDomain(base.path(), name, disk);

    AgentProcess agent = AgentProcess::start(
        {.workers = 1,
         .panelURL = panel.url(),
         .wrapper = {"/bin/bash", sourcePath("scripts/unit-sandbox.sh"), "--home", home, c.unit, "--"}},
        home);
    queueTask(agent, {{"type", "delete_vm"}, {"vm_id", 1}, {"payload", {{"name", name}, {"disk_path", disk}}}});
    const std::string end = std::string("[delete_vm] ВМ ") + name + (c.removed ? " успешно удалена" : " удалена с ошибками");
    EXPECT_TRUE(agent.waitForLog(end, 60s)) << agent.log();
    EXPECT_EQ(fileExists(disk), !c.removed);
    EXPECT_EQ(domainState(name), "");  // undefined either way
    if (c.removed) {
      EXPECT_EQ(fileMode(home + "/logs/agent.log"), 0640);  // UMask=0027
    } else {
      EXPECT_NE(agent.log().find("read-only file system"), std::string::npos) << agent.log();
    }
    agent.stop();
  }
}

// An upload killed with SIGKILL while its part was spilling leaves the part;
// a crash during unpacking leaves a staging directory and an archive copy.
// The next start removes them, and only them, and says so in the log.
TEST(CrashLeftovers, RemovedAtStart) {
  RecordingPanel panel;
  const std::string work = newWorkDir("crash");
  AgentProcess first = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, work);

  // 48 MiB of random data: spilled once 32 MiB have arrived.
  const std::string tree = work + "/tree";
  fs::create_directories(tree);
  {
    std::string data(48u << 20, '\0');
    std::mt19937_64 gen(3);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(tree + "/disk.raw", std::ios::binary) << data;
  }
  const std::string archive = work + "/big.tar.gz";
  ASSERT_EQ(runCommand({"tar", "-czf", archive, "-C", tree, "."}).status, 0);
  ChildProcess curl = ChildProcess::spawn({"/usr/bin/curl", "-s", "--noproxy", "*", "--limit-rate", "8M",
                                           "-F", "os_name=" + suiteName("crash"), "-F", "archive=@" + archive,
                                           first.base() + "/upload_os"},
                                          work, work + "/curl.txt");
  std::string spilled;
  for (int i = 0; i < 600 && spilled.empty(); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work + "/tmp", ec)) {
      if (e.path().filename().string().rfind("olvane-upload-", 0) == 0) spilled = e.path().string();
    }
    if (spilled.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(spilled.empty()) << "no part was spilled";
  ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
  first.stop();  // reaps it
  curl.stop();

  const std::string staging = "/var/lib/olvane/os-images/." + suiteName("crash") + ".staging-0123456789abcdef";
  fs::create_directories(staging + "/boot");
  std::ofstream(staging + "/boot/vmlinuz") << "half";
  const std::string copy = "/tmp/olvane-archive-" + suiteName("crash") + ".tar.gz";
  std::ofstream(copy) << "a copy";
  const std::string other = work + "/tmp/unrelated";
  std::ofstream(other) << "not the agent's";
  ASSERT_TRUE(fileExists(spilled));

  AgentProcess second = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, work);
  EXPECT_FALSE(fileExists(spilled));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fileExists(copy));
  EXPECT_TRUE(fileExists(other));
  EXPECT_FALSE(fs::exists("/var/lib/olvane/os-images/" + suiteName("crash")));
  for (const std::string& path : {spilled, staging, copy}) {
    EXPECT_EQ(second.countInLog("удалены остатки прерванной загрузки: " + path), 1u) << second.log();
  }
  second.stop();
  fs::remove(other);
  fs::remove_all(tree);
  fs::remove(archive);
}

}  // namespace
}  // namespace e2e
