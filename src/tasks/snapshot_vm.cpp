// The snapshot_vm task. Placeholder until the handler lands: it logs and returns.
#include "tasks/handlers.h"

#include "logger/logger.h"

namespace tasks {

void HandleSnapshotVM(uint64_t /*vmID*/, const Payload& /*p*/) { LOGF("[snapshot_vm] not implemented yet"); }

}  // namespace tasks
