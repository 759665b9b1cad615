// The migrate_vm task. Placeholder until the handler lands: it logs and returns.
#include "tasks/handlers.h"

#include "logger/logger.h"

namespace tasks {

void HandleMigrateVM(uint64_t /*vmID*/, const Payload& /*p*/) { LOGF("[migrate_vm] not implemented yet"); }

}  // namespace tasks
