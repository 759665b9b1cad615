// The snapshot_vm task: a named snapshot of a machine.
#include <cstdint>
#include <ctime>
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"
#include "tasks/outcome.h"
#include "tasks/snapshot_xml.h"
#include "util/format.h"

namespace tasks {

Outcome HandleSnapshotVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  std::string snapshotName = readString(p, "snapshot_name");
  if (snapshotName.empty()) {
    // The clock is read once, before the hypervisor is asked anything.
    snapshotName = util::format("snap-%d", static_cast<int64_t>(std::time(nullptr)));
  }
  Outcome failed;
  auto vm = openVM(
      env, name, [&](const auto& e) { failed = LOGF_OUTCOME(false, "[snapshot_vm] Ошибка подключения к libvirt: %v", e); },
      [&](const auto& e) { failed = LOGF_OUTCOME(false, "[snapshot_vm] ВМ %s не найдена: %v", name, e); });
  if (!vm) return failed;
  if (auto s = vm->dom.snapshotCreateXML(snapshotXML(snapshotName)); !s) {
    return LOGF_OUTCOME(false, "[snapshot_vm] Ошибка создания снапшота %s для %s: %v", snapshotName, name, s.error());
  }
  return LOGF_OUTCOME(true, "[snapshot_vm] Snapshot %s успешно создан для ВМ %s", snapshotName, name);
}

}  // namespace tasks
