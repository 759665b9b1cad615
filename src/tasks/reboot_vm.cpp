// The reboot_vm task: an ordinary reboot, the hypervisor choosing the method.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/run_guarded.h"
#include "virt/hypervisor.h"

namespace tasks {
namespace {

void rebootVM(const Payload& p) {
  const std::string name = ReadString(p, "name");

  auto conn = virt::HypervisorConnection::Open(virt::kLocalURI);
  if (!conn) {
    LOGF("[reboot_vm] connect error: %v", conn.error().text());
    return;
  }
  {
    auto dom = conn->LookupByName(name);
    if (!dom) {
      LOGF("[reboot_vm] not found: %v", dom.error().text());
      conn->Close();
      return;
    }
    if (auto s = dom->Reboot(); !s) {
      LOGF("[reboot_vm] reboot error: %v", s.error().text());
      dom->Release();
      conn->Close();
      return;
    }
    LOGF("[reboot_vm] VM %s перезапущена", name);
    dom->Release();
  }
  conn->Close();
}

}  // namespace

void HandleRebootVM(uint64_t /*vmID*/, const Payload& p) {
  RunGuarded("reboot_vm", [&] { rebootVM(p); });
}

}  // namespace tasks
