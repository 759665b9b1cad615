// The create_vm task. Placeholder until the handler lands: it logs and returns.
#include "tasks/handlers.h"

#include "logger/logger.h"

namespace tasks {

void HandleCreateVM(const std::string& /*taskID*/, const Payload& /*p*/) { LOGF("[create_vm] not implemented yet"); }

}  // namespace tasks
