// The reboot_vm task: an ordinary reboot, the hypervisor choosing the method.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"
#include "tasks/outcome.h"

namespace tasks {

// A missing or non-string "name" becomes "", which openVM reports through the not-found handler.
Outcome HandleRebootVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  // openVM calls exactly one of the two handlers before it returns nothing, so failed then holds
  // that logged outcome.
  Outcome failed;
  auto vm = openVM(
      env, name, [&](const auto& e) { failed = LOGF_OUTCOME(false, "[reboot_vm] connect error: %v", e); },
      [&](const auto& e) { failed = LOGF_OUTCOME(false, "[reboot_vm] not found: %v", e); });
  if (!vm) return failed;
  // This line, unlike the success line, does not name the machine.
  if (auto s = vm->dom.reboot(); !s) {
    return LOGF_OUTCOME(false, "[reboot_vm] reboot error: %v", s.error());
  }
  return LOGF_OUTCOME(true, "[reboot_vm] VM %s перезапущена", name);
}

}  // namespace tasks
