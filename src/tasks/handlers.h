// The six task handlers that the intake binds to task types.
//
//   tasks::HandleRebootVM(env, vmID, payload);
//
// Each runs to its end on a worker thread and reports through the log
// (create_vm also posts its result to the panel), and tells its caller how it
// ended: for create_vm the status it posted, for the others whether the log
// says the task did what it was asked. Failures they expect are
// log lines; anything thrown is caught and logged by the worker that runs
// them. `env` says where the hypervisor, the panel and the seed images are.
#pragma once

#include <cstdint>
#include <string>

#include "tasks/payload.h"
#include "tasks/task_env.h"
#include "tasks/task_metrics.h"

namespace tasks {

Outcome HandleCreateVM(const TaskEnv& env, const std::string& taskID, const Payload& p);
Outcome HandleDeleteVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleRebootVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleHardRebootVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleMigrateVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleSnapshotVM(const TaskEnv& env, uint64_t vmID, const Payload& p);

}  // namespace tasks
