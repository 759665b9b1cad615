// The migrate_vm task: live migration of a machine to another host's
// hypervisor, named by its libvirt URI, under the migration guard.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/migration_watch.h"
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
  const virt::Status migrated = [&] {
    // The guard watches from its own thread and aborts a migration that
    // stalls or takes too long, so that it cannot hold this worker for ever.
    // It has ended before the outcome is logged.
    MigrationWatch watch(env.migrationGuard, env.hypervisorURI, name);
    return vm->dom.migrateToURI2(destURI);
  }();
  if (!migrated) {
    return LOGF_OUTCOME(false, "[migrate_vm] migration error: %v", migrated.error());
  }
  return LOGF_OUTCOME(true, "[migrate_vm] VM %s успешно мигрирована на %s", name, destURI);
}

}  // namespace tasks
