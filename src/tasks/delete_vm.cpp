// The delete_vm task: stop the machine if it runs, undefine it, remove its
// disk and, when named, its cloud-init seed image.
#include <cerrno>
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/remove_path.h"
#include "tasks/run_guarded.h"
#include "virt/hypervisor.h"

namespace tasks {
namespace {

constexpr int kDomainRunning = 1;  // VIR_DOMAIN_RUNNING

enum class VmFile { kDisk, kSeed };

// Removes one file of the machine and logs the outcome. Returns false only
// for a failure that counts against the delete: a file that is already gone
// is logged but leaves a repeated delete clean.
bool removeFileLogged(const std::string& path, VmFile what) {
  auto removed = RemovePath(path);
  if (removed) {
    if (what == VmFile::kDisk) {
      LOGF("[delete_vm] диск %s удалён", path);
    } else {
      LOGF("[delete_vm] cloud-init ISO %s удалён", path);
    }
    return true;
  }
  if (what == VmFile::kDisk) {
    LOGF("[delete_vm] удаление диска не удалось: %v", removed.error().text());
  } else {
    LOGF("[delete_vm] удаление cloud-init ISO не удалось: %v", removed.error().text());
  }
  return removed.error().err == ENOENT;
}

void deleteVM(const Payload& p) {
  const std::string name = ReadString(p, "name");
  const std::string diskPath = ReadString(p, "disk_path");
  const std::string seedPath = ReadString(p, "cloud_init_path");

  auto conn = virt::HypervisorConnection::Open(virt::kLocalURI);
  if (!conn) {
    LOGF("[delete_vm] libvirt connect error: %v", conn.error().text());
    return;
  }
  {
    auto dom = conn->LookupByName(name);
    if (!dom) {
      LOGF("[delete_vm] domain not found: %v", dom.error().text());
      conn->Close();
      return;
    }

    bool clean = true;
    // A state that cannot be read counts as "not running".
    if (dom->StateOrZero().state == kDomainRunning) {
      if (auto s = dom->Destroy(); !s) {
        LOGF("[delete_vm] failed to destroy: %v", s.error().text());
        clean = false;
      }
    }
    if (auto s = dom->Undefine(); !s) {
      LOGF("[delete_vm] undefine error: %v", s.error().text());
      clean = false;
    }
    // Tried also for an empty path: the panel always names a disk.
    clean &= removeFileLogged(diskPath, VmFile::kDisk);
    if (!seedPath.empty()) clean &= removeFileLogged(seedPath, VmFile::kSeed);

    if (clean) {
      LOGF("[delete_vm] ВМ %s успешно удалена", name);
    } else {
      LOGF("[delete_vm] ВМ %s удалена с ошибками", name);
    }
    dom->Release();
  }
  conn->Close();
}

}  // namespace

void HandleDeleteVM(uint64_t /*vmID*/, const Payload& p) {
  RunGuarded("delete_vm", [&] { deleteVM(p); });
}

}  // namespace tasks
