// The migrate_vm task: live migration of a machine to another host's
// hypervisor, named by its libvirt URI.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/run_guarded.h"
#include "virt/hypervisor.h"

namespace tasks {
namespace {

void migrateVM(const Payload& p) {
  const std::string name = ReadString(p, "name");
  const std::string destURI = ReadString(p, "dest_uri");  // "" reaches libvirt as NULL

  auto local = virt::HypervisorConnection::Open(virt::kLocalURI);
  if (!local) {
    LOGF("[migrate_vm] connect error: %v", local.error().text());
    return;
  }
  {
    auto dom = local->LookupByName(name);
    if (!dom) {
      LOGF("[migrate_vm] VM %s not found: %v", name, dom.error().text());
      local->Close();
      return;
    }
    {
      // Opened only to see that the destination answers before migrating;
      // the migration itself gets the URI.
      auto dest = virt::HypervisorConnection::Open(destURI);
      if (!dest) {
        LOGF("[migrate_vm] dest connect error: %v", dest.error().text());
        dom->Release();
        local->Close();
        return;
      }
      if (auto s = dom->MigrateToURI2(destURI); !s) {
        LOGF("[migrate_vm] migration error: %v", s.error().text());
      } else {
        LOGF("[migrate_vm] VM %s успешно мигрирована на %s", name, destURI);
      }
      // Given back in this order: destination, domain, local connection.
      dest->Close();
    }
    dom->Release();
  }
  local->Close();
}

}  // namespace

void HandleMigrateVM(uint64_t /*vmID*/, const Payload& p) {
  RunGuarded("migrate_vm", [&] { migrateVM(p); });
}

}  // namespace tasks
