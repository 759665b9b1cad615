// The create_vm task end to end: libvirt's in-process test driver in place
// of "qemu:///system", a recording panel on 127.0.0.1, the seed image in a
// temporary directory. Besides results and log lines, the test records when
// the result is posted and when the domain handle and the connection are
// given back.
#include <libvirt/libvirt.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include "libvirt_env.h"
#include "support/scoped_env.h"
#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/panel_server.h"
#include "tasks/cloud_init.h"
#include "virt/domain_type.h"
#include "virt/hypervisor.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vmtest::trace;

// Log lines become "log <message>" events of the trace; a hook may act on a
// message on the handler's own thread, between two of its steps.
class RecordingOutput : public logger::Output {
 public:
  std::function<void(const std::string&)> hook;
  bool write(std::string_view line) override {
    size_t pos = line.find(": ", 20);  // after "date time file:line"
    std::string msg(pos == std::string_view::npos ? line : line.substr(pos + 2));
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    trace().note("log " + msg);
    if (hook) hook(msg);
    return true;
  }
};

// Every event of a run: the libvirt trace of libvirt_env.h ("open URI c1",
// "define c1 d1", "free d1", "close c1 -> 0"), "post <status>" when the panel
// gets the result, "log <message>" for each log line.
class CreateVMTest : public vmtest::LibvirtTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/create-vm-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "images");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "bin");
    env_ = env();
    env_.seedImageDir = (root_ / "images").string();
    env_.panel.url = panel_.url();
    tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
    path_.emplace("PATH", "/usr/bin:/bin");
    panel_.onRequest([](const tasktest::Request& r) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      trace().note("post " + (body.is_object() ? body.value("status", "?") : std::string("?")));
    });
    output_ = std::make_shared<RecordingOutput>();
    logger::setOutputs({output_});
  }
  void TearDown() override {
    trace().stop();
    logger::setOutputs({std::make_shared<logger::StdoutOutput>()});
    path_.reset();
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  // Runs the handler with events recorded; returns the one result posted.
  // The outcome (kept in outcome_) agrees with the result; an error shows
  // the posted text.
  nlohmann::json run(const std::string& taskID, const char* payload) {
    trace().clear();
    outcome_ = tasks::HandleCreateVM(env_, taskID, nlohmann::json::parse(payload));
    trace().stop();
    auto reqs = panel_.requests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.empty()) return {};
    body_ = reqs.back().body;
    nlohmann::json result = nlohmann::json::parse(body_);
    EXPECT_EQ(outcome_.ok, result.value("status", "") == "success");
    if (!outcome_.ok) {
      EXPECT_EQ(outcome_.message, result.value("message", ""));
    }
    return result;
  }

  static std::string liveXML(const std::string& name, unsigned flags = 0) {
    virDomainPtr d = virDomainLookupByName(conn_, name.c_str());
    if (!d) return {};
    char* x = virDomainGetXMLDesc(d, flags);
    std::string s = x ? x : "";
    free(x);
    virDomainFree(d);
    return s;
  }
  tasks::TaskEnv env_;
  tasks::Outcome outcome_;
  tasktest::PanelServer panel_;
  std::shared_ptr<RecordingOutput> output_;
  fs::path root_;
  std::string body_;
  std::optional<testsupport::EnvVar> tmpdir_, path_;
};

TEST_F(CreateVMTest, SuccessWithoutSeedImage) {
  auto result = run("t-ok", R"({"name": "e2e-plain", "cpu": 2, "cpu_weight": 1024, "ram": 512,
                               "disk_path": "/images/e2e-plain.qcow2", "net_interface": "br0",
                               "nested_virt": true, "net_rx_limit": 1000, "os_id": 7})");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["task_id"], "t-ok");
  EXPECT_EQ(result["status"], "success");
  // The test driver keeps port='-1' for an automatic VNC port (QEMU reports
  // the real one); the task passes on what the description says.
  const std::string msg = result["message"];
  EXPECT_THAT(msg, MatchesRegex("root=[a-zA-Z0-9]{16} vnc_pass=[a-zA-Z0-9]{8} vnc_port=-1"));
  EXPECT_EQ(body_, R"({"task_id":"t-ok","status":"success","message":")" + msg + "\"}");
  // The journal's copy of the outcome never holds the passwords.
  EXPECT_EQ(outcome_.message, "root=*** vnc_pass=*** vnc_port=-1");
  const std::string rootPass = msg.substr(5, 16);
  const std::string vncPass = msg.substr(31, 8);

  // Defined and running, with the document's values and the VNC password.
  EXPECT_EQ(domainState("e2e-plain"), VIR_DOMAIN_RUNNING);
  const std::string xml = liveXML("e2e-plain", VIR_DOMAIN_XML_SECURE);
  EXPECT_THAT(xml, HasSubstr("<memory unit='KiB'>524288</memory>"));
  EXPECT_THAT(xml, HasSubstr("<feature policy='optional' name='vmx'/>"));
  EXPECT_THAT(xml, HasSubstr("<inbound average='1000' peak='2000' burst='3000'/>"));
  EXPECT_THAT(xml, HasSubstr("passwd='" + vncPass + "'"));
  EXPECT_THAT(xml, Not(HasSubstr("seed.iso")));
  // ACPI for power requests, the guest agent's channel, and the domain type
  // that this host supports (software emulation here).
  EXPECT_THAT(xml, HasSubstr("<domain type='" + virt::hostDomainType("") + "'"));
  EXPECT_THAT(xml, HasSubstr("<acpi/>"));
  EXPECT_THAT(xml, HasSubstr("<apic/>"));
  EXPECT_THAT(xml, HasSubstr("<target type='virtio' name='org.qemu.guest_agent.0'/>"));

  EXPECT_THAT(trace().only("log "),
              ElementsAre("[t-ok] create_vm: start, payload=map[cpu:2 cpu_weight:1024 "
                          "disk_path:/images/e2e-plain.qcow2 name:e2e-plain nested_virt:true net_interface:br0 "
                          "net_rx_limit:1000 os_id:7 ram:512]",
                          "[t-ok] passwords generated", "[t-ok] warning: cannot derive gateway from IP \"\"",
                          "[t-ok] XML domain built", "[t-ok] libvirt connected", "[t-ok] domain defined",
                          "[t-ok] domain started", "[t-ok] retrieved VNC port -1",
                          "sendTask done: task_id=t-ok status=success", "[t-ok] create_vm: done"));
  for (const auto& e : trace().events()) {
    EXPECT_THAT(e, Not(HasSubstr(rootPass)));
    EXPECT_THAT(e, Not(HasSubstr(vncPass)));
  }
  // The post and the last log line come first, then the handle, then the
  // connection, which is then gone for good.
  auto all = trace().events();
  ASSERT_GE(all.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(all.end() - 5, all.end()),
              ElementsAre("post success", "log sendTask done: task_id=t-ok status=success",
                          "log [t-ok] create_vm: done", "free d1", "close c1 -> 0"));
  EXPECT_EQ(trace().only("open ").size(), 1u);
}

TEST_F(CreateVMTest, SuccessWithSeedImage) {
  if (access("/usr/bin/cloud-localds", X_OK) != 0) GTEST_SKIP() << "cloud-localds is not installed";
  auto result = run("t-seed", R"({"name": "e2e-seed", "cpu": 1, "cpu_weight": 100, "ram": 256,
                                 "disk_path": "/images/e2e-seed.qcow2", "net_interface": "br0",
                                 "os_id": "12", "ip": "10.1.2.3"})");
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["status"], "success") << result["message"];
  const std::string iso = (root_ / "images" / "e2e-seed-seed.iso").string();
  struct stat st{};
  ASSERT_EQ(stat(iso.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

  const std::string xml = liveXML("e2e-seed");
  EXPECT_THAT(xml, HasSubstr("<source file='" + iso + "'/>"));
  EXPECT_THAT(xml, HasSubstr("<target dev='vdb' bus='virtio'/>"));

  // The card's address is the agent's, and the seed's network-config finds
  // the card by it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(xml, m, std::regex("<mac address='(52:54:00(:[0-9a-f]{2}){3})'/>"))) << xml;
  const std::string mac = m[1];
  std::ifstream in(iso, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(image, HasSubstr(tasks::networkConfig(mac, "10.1.2.3", "10.1.2.1", tasks::kDNSServers)));

  auto logs = trace().only("log ");
  ASSERT_GE(logs.size(), 5u);
  EXPECT_EQ(logs[1], "[t-seed] passwords generated");
  EXPECT_EQ(logs[2], "[t-seed] generating cloud-init ISO");
  EXPECT_EQ(logs[3], "[t-seed] cloud-init ISO created: " + iso);
  EXPECT_EQ(logs[4], "[t-seed] XML domain built");
}

TEST_F(CreateVMTest, CloudInitFailure) {
  std::ofstream(root_ / "bin" / "cloud-localds") << "#!/bin/sh\necho 'genisoimage: broken' >&2\nexit 1\n";
  fs::permissions(root_ / "bin" / "cloud-localds", fs::perms::owner_all);
  setenv("PATH", (root_ / "bin").c_str(), 1);

  auto result = run("t-ci", R"({"name": "e2e-ci", "cpu": 1, "cpu_weight": 1, "ram": 1, "os_id": "x",
                               "ip": "10.0.0"})");
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["message"], "cloud-localds error: exit status 1\ngenisoimage: broken\n");
  EXPECT_EQ(body_, R"({"task_id":"t-ci","status":"error","message":"cloud-localds error: exit status 1\n)"
                   R"(genisoimage: broken\n"})");
  EXPECT_THAT(trace().only("log "),
              ElementsAre(HasSubstr("[t-ci] create_vm: start"), "[t-ci] passwords generated",
                          "[t-ci] warning: cannot derive gateway from IP \"10.0.0\"",
                          "[t-ci] generating cloud-init ISO",
                          // The error's line breaks are escaped: the log line stays one line
                          // (the result keeps them, above).
                          "[t-ci] cloud-init error: cloud-localds error: exit status 1\\ngenisoimage: broken\\n",
                          "sendTask done: task_id=t-ci status=error"));
  EXPECT_TRUE(trace().only("open ").empty());
  EXPECT_EQ(domainState("e2e-ci"), -1);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(CreateVMTest, DefinitionRefused) {
  // A domain of that name exists already (with its own UUID).
  virDomainPtr d = virDomainDefineXML(
      conn_, "<domain type='test'><name>e2e-taken</name><memory>65536</memory><os><type>hvm</type></os></domain>");
  ASSERT_NE(d, nullptr);
  virDomainFree(d);

  auto result = run("t-def", R"({"name": "e2e-taken", "cpu": 1, "cpu_weight": 100, "ram": 64, "disk_path": "/d.qcow2"})");
  EXPECT_EQ(result["status"], "error");
  const std::string msg = result["message"];
  EXPECT_THAT(msg, MatchesRegex("virError\\(Code=9, Domain=20, Message='operation failed: domain 'e2e-taken' "
                                "already exists with uuid [-0-9a-f]+'\\)"));
  auto logs = trace().only("log ");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "[t-def] DomainDefineXML error: " + msg);
  EXPECT_EQ(logs.back(), "sendTask done: task_id=t-def status=error");
  auto all = trace().events();
  EXPECT_THAT(std::vector<std::string>(all.end() - 3, all.end()),
              ElementsAre("post error", "log sendTask done: task_id=t-def status=error", "close c1 -> 0"));
}

TEST_F(CreateVMTest, StartRefused) {
  // Between definition and start, someone else starts the domain (on the
  // suite's own connection, which the trace leaves out).
  output_->hook = [](const std::string& msg) {
    if (msg != "[t-start] domain defined") return;
    virDomainPtr d = virDomainLookupByName(conn_, "e2e-start");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(virDomainCreate(d), 0);
    virDomainFree(d);
  };
  auto result = run("t-start", R"({"name": "e2e-start", "cpu": 1, "cpu_weight": 100, "ram": 64, "disk_path": "/d.qcow2"})");
  output_->hook = nullptr;
  EXPECT_EQ(result["status"], "error");
  const std::string msg = result["message"];
  EXPECT_EQ(msg, "virError(Code=1, Domain=12, Message='internal error: Domain 'e2e-start' is already running')");
  // Started elsewhere, the domain still runs; the task undid nothing.
  EXPECT_EQ(domainState("e2e-start"), VIR_DOMAIN_RUNNING);
  // From the definition on.
  const auto all = trace().events();
  ASSERT_GE(all.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(all.end() - 7, all.end()),
              ElementsAre("define c1 d1", "log [t-start] domain defined", "log [t-start] Domain.create error: " + msg,
                          "post error", "log sendTask done: task_id=t-start status=error", "free d1",
                          "close c1 -> 0"));
}

TEST_F(CreateVMTest, InvalidPayload) {
  auto result = run("t-bad", R"({"name": "e2e-bad", "cpu": "2", "cpu_weight": 1, "ram": 64})");
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["message"], "invalid payload: \"cpu\" must be a number");
  EXPECT_THAT(trace().only("log "),
              ElementsAre("[t-bad] create_vm: start, payload=map[cpu:2 cpu_weight:1 name:e2e-bad ram:64]",
                          "[t-bad] invalid payload: \"cpu\" must be a number",
                          "sendTask done: task_id=t-bad status=error"));
  EXPECT_TRUE(trace().only("open ").empty());
  EXPECT_EQ(domainState("e2e-bad"), -1);
}

TEST_F(CreateVMTest, ConnectFailure) {
  env_.hypervisorURI = "test:///no/such/node.xml";
  auto result = run("t-conn", R"({"name": "e2e-conn", "cpu": 1, "cpu_weight": 1, "ram": 64})");
  EXPECT_EQ(result["status"], "error");
  const std::string msg = result["message"];
  EXPECT_THAT(msg, MatchesRegex("virError\\(Code=[0-9]+, Domain=[0-9]+, Message='.+'\\)"));
  auto logs = trace().only("log ");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "[t-conn] libvirt connect error: " + msg);
  EXPECT_TRUE(trace().only("close ").empty());
}

}  // namespace
