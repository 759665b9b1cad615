// The reboot_hard_vm task. Placeholder until the handler lands: it logs and returns.
#include "tasks/handlers.h"

#include "logger/logger.h"

namespace tasks {

void HandleHardRebootVM(uint64_t /*vmID*/, const Payload& /*p*/) { LOGF("[reboot_hard_vm] not implemented yet"); }

}  // namespace tasks
