// The six task handlers that the intake binds to task types.
//
//   tasks::HandleRebootVM(env, vmID, payload);
//
// Each runs to its end on a worker thread and reports through the log
// (create_vm also posts its result to the panel). Failures they expect are
// log lines; anything thrown is caught and logged by the worker that runs
// them. `env` says where the hypervisor, the panel and the seed images are.
#pragma once

#include <cstdint>
#include <string>

#include "tasks/payload.h"
#include "tasks/task_env.h"

namespace tasks {

void HandleCreateVM(const TaskEnv& env, const std::string& taskID, const Payload& p);
void HandleDeleteVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
void HandleRebootVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
void HandleHardRebootVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
void HandleMigrateVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
void HandleSnapshotVM(const TaskEnv& env, uint64_t vmID, const Payload& p);

}  // namespace tasks
