// The migrate_vm task: live migration of a machine to another host's
// hypervisor, named by its libvirt URI.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"
#include "tasks/outcome.h"

namespace tasks {

Outcome HandleMigrateVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  const std::string destURI = readString(p, "dest_uri");  // "" reaches libvirt as NULL
  Outcome failed;
  auto vm = openVM(
      env, name, [&](const auto& e) { failed = LOGF_OUTCOME(false, "[migrate_vm] connect error: %v", e); },
      [&](const auto& e) { failed = LOGF_OUTCOME(false, "[migrate_vm] VM %s not found: %v", name, e); });
  if (!vm) return failed;
  // Opened only to see that the destination answers before migrating; the
  // migration itself gets the URI. Declared last, so given back first:
  // destination, domain, local connection.
  auto dest = virt::HypervisorConnection::open(destURI);
  if (!dest) {
    return LOGF_OUTCOME(false, "[migrate_vm] dest connect error: %v", dest.error());
  }
  if (auto s = vm->dom.migrateToURI2(destURI); !s) {
    return LOGF_OUTCOME(false, "[migrate_vm] migration error: %v", s.error());
  }
  return LOGF_OUTCOME(true, "[migrate_vm] VM %s успешно мигрирована на %s", name, destURI);
}

}  // namespace tasks
