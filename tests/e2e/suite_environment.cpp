// The suite's global environment: prerequisites, temporary directory, and the
// final check that no domain, QEMU process, agent or temporary file is left.
#include "suite_environment.h"

#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "host.h"
#include "http_client.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// Directory of OS images; TearDown removes suite-named entries in it, and removes the directory
// itself only if /var/lib/olvane did not exist at SetUp.
constexpr const char* kImageStore = "/var/lib/olvane/os-images";
constexpr const char* kSeedDir = "/var/lib/libvirt/images";

// Entries of /tmp that the agent itself may create there: upload copies and
// spilled multipart parts ("olvane-archive-*", "olvane-upload-*") and
// cloud-init scratch directories ("seed-<name>").
std::set<std::string> agentTmpEntries() {
  // Matching uses rfind(prefix, 0) == 0, which is true only at position 0, so it means "starts
  // with"; seed directories count only with this suite's name prefix, and an unreadable /tmp
  // yields an empty set because the error goes to ec.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("olvane-archive-", 0) == 0 || n.rfind("olvane-upload-", 0) == 0 ||
        n.rfind("seed-" + suiteName(""), 0) == 0) {
      names.insert(n);
    }
  }
  return names;
}

// Returns full paths of the entries whose file name starts with prefix; a missing directory gives
// an empty vector.
std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Processes whose command line names the suite directory: the agents.
std::vector<std::string> suiteAgentProcesses() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile("/proc/" + pid + "/cmdline");
    // cmdline separates arguments with NUL bytes; turning them into spaces makes the failure
    // message readable.
    for (char& c : cmd) {
      if (c == '\0') c = ' ';
    }
    // The trailing slash keeps a directory such as /tmp/agente2e-abc1234 from matching a suite
    // directory /tmp/agente2e-abc123.
    if (cmd.find(suiteDir() + "/") != std::string::npos) found.push_back(pid + ": " + cmd);
  }
  return found;
}

class SuiteEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // Paired with curl_global_cleanup at the end of TearDown.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A failed ASSERT returns from SetUp, so the later checks and the suite directory are skipped.
    ASSERT_EQ(geteuid(), 0u) << "the end-to-end suite runs as root (libvirt's system daemon, /var/lib)";
    ASSERT_TRUE(fileExists(agentBinary())) << "agent binary missing: " << agentBinary();
    CommandOutput version = virsh({"version"});
    ASSERT_EQ(version.status, 0) << "no libvirt daemon answers on qemu:///system; start it with "
                                    "scripts/libvirt-start.sh\n"
                                 << version.output;

    // mkdtemp replaces the XXXXXX in tmpl itself, which then holds the created directory's name.
    char tmpl[] = "/tmp/agente2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // QEMU runs as its own user and must reach the disks in here.
    chmod(tmpl, 0711);
    setSuiteDir(tmpl);
    // Recorded so TearDown removes the image store and its parent only when the suite created
    // them.
    storeExisted_ = fileExists("/var/lib/olvane");
    // Snapshot of the agent's /tmp entries already present, so TearDown reports only entries that
    // appear during the run.
    tmpBefore_ = agentTmpEntries();
  }

  void TearDown() override {
    // Every test removes what it made; anything found here is a fault of the
    // agent or of a test, reported and then cleaned so the host stays usable.
    std::vector<std::string> uris{kLocalURI};
    // The peer daemon is checked as well when one is configured.
    if (auto peer = peerURI()) uris.push_back(*peer);
    for (const std::string& uri : uris) {
      for (const std::string& dom : suiteDomains(uri)) {
        ADD_FAILURE() << "domain left behind on " << uri << ": " << dom;
        removeDomain(dom, uri);
      }
    }
    std::vector<int> qemu;
    // Polls at most 100 times at 100 ms, so QEMU processes get about 10 seconds to end before each
    // remaining one is reported.
    for (int i = 0; i < 100; ++i) {  // QEMU ends shortly after destroy returns
      qemu = suiteQemuProcesses();
      if (qemu.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int pid : qemu) ADD_FAILURE() << "QEMU process left behind: " << pid;

    for (const std::string& p : suiteAgentProcesses()) ADD_FAILURE() << "agent process left behind: " << p;

    for (const std::string& f : entriesWithPrefix(kSeedDir, suiteName(""))) {
      ADD_FAILURE() << "seed image left behind: " << f;
      fs::remove(f);
    }
    if (auto shared = sharedDir()) {
      for (const std::string& f : entriesWithPrefix(*shared, suiteName(""))) {
        ADD_FAILURE() << "disk left behind on the shared storage: " << f;
        fs::remove(f);
      }
    }
    for (const std::string& d : entriesWithPrefix(kImageStore, suiteName(""))) {
      ADD_FAILURE() << "OS image left behind: " << d;
      fs::remove_all(d);
    }
    if (!storeExisted_) {
      std::error_code ec;
      // fs::remove fails on a non-empty directory and sets ec, so anything else in the store
      // survives; the store goes before its parent so the parent can be empty.
      fs::remove(kImageStore, ec);  // only when empty
      fs::remove("/var/lib/olvane", ec);
    }
    for (const std::string& n : agentTmpEntries()) {
      if (tmpBefore_.count(n) == 0) ADD_FAILURE() << "temporary file of the agent left in /tmp: " << n;
    }
    std::error_code ec;
    // The suite directory goes last, after every check that looks for agents and files in it.
    fs::remove_all(suiteDir(), ec);
    curl_global_cleanup();
  }

 private:
  bool storeExisted_ = false;
  std::set<std::string> tmpBefore_;
};

// GoogleTest owns registered environments.
[[maybe_unused]] testing::Environment* const gEnvironment =
    testing::AddGlobalTestEnvironment(new SuiteEnvironment);  // NOLINT: ownership passes to GoogleTest

}  // namespace

// One counter across all names keeps directories unique within the process: newWorkDir("vm-tasks")
// then newWorkDir("crash") gives vm-tasks-1 and crash-2.
std::string newWorkDir(const std::string& what) {
  static int counter = 0;
  std::string dir = suiteDir() + "/" + what + "-" + std::to_string(++counter);
  fs::create_directories(dir);
  chmod(dir.c_str(), 0711);
  return dir;
}

void expectNoTempFiles(const AgentProcess& agent) {
  std::error_code ec;
  // Only the top level of workDir/tmp is listed, one failure per entry; if that directory does not
  // exist ec is set and nothing is reported.
  for (const auto& e : fs::directory_iterator(agent.workDir() + "/tmp", ec)) {
    ADD_FAILURE() << "left in the agent's TMPDIR: " << e.path();
  }
}

nlohmann::json vmPayload(const std::string& name, const std::string& diskPath) {
  return {{"name", name},           {"cpu", 1},       {"cpu_weight", 1024},
          {"ram", 128},             {"disk_path", diskPath}, {"net_interface", "br0"}};
}

// A failed ASSERT_EQ returns from this helper only, so the calling test keeps running; the body
// must match the exact string, spacing included.
void queueTask(const AgentProcess& agent, const nlohmann::json& task) {
  HttpAnswer a = postTask(agent.base(), task);
  ASSERT_EQ(a.status, 202) << a.error << " " << a.body;
  EXPECT_EQ(a.body, R"({"status":"queued"})");
}

nlohmann::json createVM(const AgentProcess& agent, RecordingPanel& panel, const std::string& taskID,
                        const nlohmann::json& payload, std::chrono::milliseconds limit) {
  // Every create_vm task carries vm_id 1; the result is matched by task_id alone.
  queueTask(agent, {{"task_id", taskID}, {"type", "create_vm"}, {"vm_id", 1}, {"payload", payload}});
  std::optional<nlohmann::json> result = panel.waitForResult(taskID, limit);
  if (!result) {
    ADD_FAILURE() << "no result for " << taskID << "; agent log:\n" << agent.log();
    // An empty object makes the caller's result.value("status", "") yield "", so its own status
    // check fails too.
    return nlohmann::json::object();
  }
  return *result;
}

}  // namespace e2e
