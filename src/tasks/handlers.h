// The six task handlers that the intake binds to task types.
//
// Each runs to its end on a worker thread, reports through the log (create_vm
// also posts its result to the panel) and never throws toward its caller.
#pragma once

#include <cstdint>
#include <string>

#include "tasks/payload.h"

namespace tasks {

void HandleCreateVM(const std::string& taskID, const Payload& p);
void HandleDeleteVM(uint64_t vmID, const Payload& p);
void HandleRebootVM(uint64_t vmID, const Payload& p);
void HandleHardRebootVM(uint64_t vmID, const Payload& p);
void HandleMigrateVM(uint64_t vmID, const Payload& p);
void HandleSnapshotVM(uint64_t vmID, const Payload& p);

}  // namespace tasks
