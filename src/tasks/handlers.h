// The six task handlers that the intake binds to task types.
//
//   tasks::HandleRebootVM(env, vmID, payload);
//
// Each runs to its end on a worker thread, reports through the log and
// returns its outcome (the text of the log line that says what happened;
// create_vm's is the error or "root=*** vnc_pass=*** vnc_port=N"). create_vm
// also hands its result to `post`, or, without one, posts it to the panel. Failures they expect are
// log lines; anything thrown is caught and logged by the worker that runs
// them. `env` says where the hypervisor, the panel and the seed images are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tasks/outcome.h"
#include "tasks/payload.h"
#include "tasks/task_env.h"

namespace tasks {

// Takes a create_vm result for the panel: `status` and `message` as the panel
// gets them, `shown` the message with the passwords masked.
using ResultPost =
    std::function<void(const std::string& status, const std::string& message, const std::string& shown)>;

Outcome HandleCreateVM(const TaskEnv& env, const std::string& taskID, const Payload& p,
                       const ResultPost& post = {});
Outcome HandleDeleteVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleRebootVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleHardRebootVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleMigrateVM(const TaskEnv& env, uint64_t vmID, const Payload& p);
Outcome HandleSnapshotVM(const TaskEnv& env, uint64_t vmID, const Payload& p);

}  // namespace tasks
