// The reboot_hard_vm task: stop the machine at once and start it again.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/run_guarded.h"
#include "virt/hypervisor.h"

namespace tasks {
namespace {

void hardRebootVM(const Payload& p) {
  const std::string name = ReadString(p, "name");

  auto conn = virt::HypervisorConnection::Open(virt::kLocalURI);
  if (!conn) {
    LOGF("[reboot_hard_vm] connect error: %v", conn.error().text());
    return;
  }
  {
    auto dom = conn->LookupByName(name);
    if (!dom) {
      LOGF("[reboot_hard_vm] VM %s not found: %v", name, dom.error().text());
      conn->Close();
      return;
    }
    // A machine that is not running cannot be destroyed; that is fine here,
    // it only has to be started.
    (void)dom->Destroy();
    if (auto s = dom->Create(); !s) {
      LOGF("[reboot_hard_vm] failed to start VM %s: %v", name, s.error().text());
      dom->Release();
      conn->Close();
      return;
    }
    LOGF("[reboot_hard_vm] VM %s restarted (hard reboot)", name);
    dom->Release();
  }
  conn->Close();
}

}  // namespace

void HandleHardRebootVM(uint64_t /*vmID*/, const Payload& p) {
  RunGuarded("reboot_hard_vm", [&] { hardRebootVM(p); });
}

}  // namespace tasks
