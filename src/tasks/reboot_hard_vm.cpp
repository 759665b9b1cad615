// The reboot_hard_vm task: stop the machine at once and start it again.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"
#include "tasks/outcome.h"

namespace tasks {

Outcome HandleHardRebootVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  Outcome failed;
  auto vm = openVM(
      env, name, [&](const auto& e) { failed = LOGF_OUTCOME(false, "[reboot_hard_vm] connect error: %v", e); },
      [&](const auto& e) { failed = LOGF_OUTCOME(false, "[reboot_hard_vm] VM %s not found: %v", name, e); });
  if (!vm) return failed;
  // A machine that is not running cannot be destroyed; that is fine here,
  // it only has to be started.
  (void)vm->dom.destroy();
  if (auto s = vm->dom.create(); !s) {
    return LOGF_OUTCOME(false, "[reboot_hard_vm] failed to start VM %s: %v", name, s.error());
  }
  return LOGF_OUTCOME(true, "[reboot_hard_vm] VM %s restarted (hard reboot)", name);
}

}  // namespace tasks
