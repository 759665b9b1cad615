// The snapshot_vm task: a named snapshot of a machine.
#include <cstdint>
#include <ctime>
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/run_guarded.h"
#include "tasks/snapshot_xml.h"
#include "virt/hypervisor.h"

namespace tasks {
namespace {

void snapshotVM(const Payload& p) {
  const std::string name = ReadString(p, "name");
  std::string snapshotName = ReadString(p, "snapshot_name");
  if (snapshotName.empty()) {
    // The clock is read once, before the hypervisor is asked anything.
    snapshotName = logger::Sprintf("snap-%d", static_cast<int64_t>(std::time(nullptr)));
  }

  auto conn = virt::HypervisorConnection::Open(virt::kLocalURI);
  if (!conn) {
    LOGF("[snapshot_vm] Ошибка подключения к libvirt: %v", conn.error().text());
    return;
  }
  {
    auto dom = conn->LookupByName(name);
    if (!dom) {
      LOGF("[snapshot_vm] ВМ %s не найдена: %v", name, dom.error().text());
      conn->Close();
      return;
    }
    if (auto s = dom->SnapshotCreateXML(SnapshotXML(snapshotName)); !s) {
      LOGF("[snapshot_vm] Ошибка создания снапшота %s для %s: %v", snapshotName, name, s.error().text());
      dom->Release();
      conn->Close();
      return;
    }
    LOGF("[snapshot_vm] Snapshot %s успешно создан для ВМ %s", snapshotName, name);
    dom->Release();
  }
  conn->Close();
}

}  // namespace

void HandleSnapshotVM(uint64_t /*vmID*/, const Payload& p) {
  RunGuarded("snapshot_vm", [&] { snapshotVM(p); });
}

}  // namespace tasks
