// The reboot_vm task. Placeholder until the handler lands: it logs and returns.
#include "tasks/handlers.h"

#include "logger/logger.h"

namespace tasks {

void HandleRebootVM(uint64_t /*vmID*/, const Payload& /*p*/) { LOGF("[reboot_vm] not implemented yet"); }

}  // namespace tasks
