// The delete_vm task. Placeholder until the handler lands: it logs and returns.
#include "tasks/handlers.h"

#include "logger/logger.h"

namespace tasks {

void HandleDeleteVM(uint64_t /*vmID*/, const Payload& /*p*/) { LOGF("[delete_vm] not implemented yet"); }

}  // namespace tasks
