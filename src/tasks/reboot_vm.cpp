// The reboot_vm task: an ordinary reboot, the hypervisor choosing the method.
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"

namespace tasks {

void HandleRebootVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  auto vm = openVM(
      env, name, [](const auto& e) { LOGF("[reboot_vm] connect error: %v", e); },
      [](const auto& e) { LOGF("[reboot_vm] not found: %v", e); });
  if (!vm) return;
  if (auto s = vm->dom.reboot(); !s) {
    LOGF("[reboot_vm] reboot error: %v", s.error());
    return;
  }
  LOGF("[reboot_vm] VM %s перезапущена", name);
}

}  // namespace tasks
