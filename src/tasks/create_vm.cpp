// The create_vm task: passwords, seed image, domain definition and start,
// and the result post to the panel.
#include <optional>
#include <string>

#include "logger/logger.h"
#include "tasks/cloud_init.h"
#include "tasks/create_vm_payload.h"
#include "tasks/domain_xml.h"
#include "tasks/handlers.h"
#include "tasks/name_lock.h"
#include "tasks/open_vm.h"
#include "tasks/send_task.h"
#include "tasks/vnc_port.h"
#include "util/mac_address.h"
#include "util/password.h"
#include "virt/domain_type.h"
#include "virt/hypervisor.h"

namespace tasks {

namespace {

// Hands the result over and returns the task's outcome.
class Reporter {
 public:
  Reporter(const TaskEnv& env, const std::string& taskID, const ResultPost& post)
      : env_(env), taskID_(taskID), post_(post) {}
  Outcome error(const std::string& text) const { return report("error", text, text); }
  Outcome report(const std::string& status, const std::string& message, const std::string& shown) const {
    if (post_) {
      post_(status, message, shown);
    } else {
      const Sent sent = sendTask(env_.panel, taskID_, status, message);
      if (env_.metrics) env_.metrics->resultPost(sent == Sent::kAnswered);
    }
    return Outcome{status == "success", shown};
  }

 private:
  const TaskEnv& env_;
  const std::string& taskID_;
  const ResultPost& post_;
};

// Defines and starts the domain on `conn`, reads its VNC port and posts the
// outcome. The domain handle lives only in here, so it is released before
// the caller closes the connection, and only after the post and the last
// log line.
Outcome defineAndStart(const Reporter& report, const std::string& taskID, virt::HypervisorConnection& conn,
                       const std::string& xmlDesc, const std::string& rootPass, const std::string& vncPass) {
  auto defined = conn.defineXML(xmlDesc);
  if (!defined) {
    LOGF("[%s] DomainDefineXML error: %v", taskID, defined.error());
    return report.error(defined.error().text());
  }
  virt::DomainHandle dom = std::move(*defined);
  LOGF("[%s] domain defined", taskID);

  if (auto started = dom.create(); !started) {
    LOGF("[%s] Domain.create error: %v", taskID, started.error());
    return report.error(started.error().text());
  }
  LOGF("[%s] domain started", taskID);

  int64_t port = 0;
  if (auto xmlCur = dom.getXMLDesc(); xmlCur) port = vncPortFromXML(*xmlCur);
  LOGF("[%s] retrieved VNC port %d", taskID, port);

  const std::string msg = "root=" + rootPass + " vnc_pass=" + vncPass + " vnc_port=" + std::to_string(port);
  Outcome done = report.report("success", msg, "root=*** vnc_pass=*** vnc_port=" + std::to_string(port));
  LOGF("[%s] create_vm: done", taskID);
  return done;
}

}  // namespace

Outcome HandleCreateVM(const TaskEnv& env, const std::string& taskID, const Payload& p, const ResultPost& post) {
  const Reporter report(env, taskID, post);
  LOGF("[%s] create_vm: start, payload=%v", taskID, payloadText(p));

  auto payload = readCreateVMPayload(p);
  if (!payload) {
    LOGF("[%s] %v", taskID, payload.error());
    return report.error(payload.error().text());
  }
  const CreateVMPayload& v = *payload;

  // Tasks for the same machine share the scratch directory and the seed
  // image path: one at a time, for the whole run.
  NameLock sameName(v.name);

  auto rootPass = util::RandomPassword(16);
  auto vncPass = rootPass ? util::RandomPassword(8) : util::Result<std::string>(rootPass.error());
  if (!vncPass) {
    LOGF("[%s] password generation error: %v", taskID, vncPass.error());
    return report.error(vncPass.error().text());
  }
  LOGF("[%s] passwords generated", taskID);

  const std::optional<std::string> gw = gatewayFor(v.ipAddr);
  if (!gw) LOGF("[%s] warning: cannot derive gateway from IP %q", taskID, v.ipAddr);
  const std::string gateway = gw.value_or("");

  std::string seedISO;
  std::string mac;  // without a seed image, libvirt chooses the address
  if (!v.osID.empty()) {
    // The guest's network configuration finds its card by this address.
    auto randomMAC = util::randomMAC();
    if (!randomMAC) {
      LOGF("[%s] MAC address generation error: %v", taskID, randomMAC.error());
      return report.error(randomMAC.error().text());
    }
    const std::string iso = seedImagePath(env.seedImageDir, v.name);
    LOGF("[%s] generating cloud-init ISO", taskID);
    if (auto s = CreateCloudInitISO(v.name, v.ipAddr, gateway, kDNSServers, *rootPass, iso, *randomMAC); !s) {
      LOGF("[%s] cloud-init error: %v", taskID, s.error());
      return report.error(s.error().text());
    }
    LOGF("[%s] cloud-init ISO created: %s", taskID, iso);
    seedISO = iso;
    mac = std::move(*randomMAC);
  }

  const std::string xmlDesc = domainXML({.domainType = virt::hostDomainType(env.domainType),
                                         .name = v.name,
                                         .ramMiB = v.ram,
                                         .cpu = v.cpu,
                                         .cpuModel = v.cpuModel,
                                         .nested = v.nested,
                                         .cpuWeight = v.cpuWeight,
                                         .diskPath = v.diskPath,
                                         .isoPath = v.isoPath,
                                         .seedISO = seedISO,
                                         .netIf = v.netIf,
                                         .mac = mac,
                                         .netRx = v.netRx,
                                         .netTx = v.netTx,
                                         .vncPass = *vncPass,
                                         .vncListen = env.vncListen});
  LOGF("[%s] XML domain built", taskID);

  auto conn = openHypervisor(env);
  if (!conn) {
    LOGF("[%s] libvirt connect error: %v", taskID, conn.error());
    return report.error(conn.error().text());
  }
  LOGF("[%s] libvirt connected", taskID);
  return defineAndStart(report, taskID, *conn, xmlDesc, *rootPass, *vncPass);
  // The connection closes here, after the domain handle was released.
}

}  // namespace tasks
