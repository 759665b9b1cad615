// The snapshot_vm task: a named snapshot of a machine.
#include <cstdint>
#include <ctime>
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"
#include "tasks/snapshot_xml.h"
#include "util/format.h"

namespace tasks {

void HandleSnapshotVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  std::string snapshotName = readString(p, "snapshot_name");
  if (snapshotName.empty()) {
    // The clock is read once, before the hypervisor is asked anything.
    snapshotName = util::format("snap-%d", static_cast<int64_t>(std::time(nullptr)));
  }
  auto vm = openVM(
      env, name, [](const auto& e) { LOGF("[snapshot_vm] Ошибка подключения к libvirt: %v", e); },
      [&](const auto& e) { LOGF("[snapshot_vm] ВМ %s не найдена: %v", name, e); });
  if (!vm) return;
  if (auto s = vm->dom.snapshotCreateXML(snapshotXML(snapshotName)); !s) {
    LOGF("[snapshot_vm] Ошибка создания снапшота %s для %s: %v", snapshotName, name, s.error());
    return;
  }
  LOGF("[snapshot_vm] Snapshot %s успешно создан для ВМ %s", snapshotName, name);
}

}  // namespace tasks
