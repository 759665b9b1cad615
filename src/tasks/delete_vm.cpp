// The delete_vm task: stop the machine if it runs, undefine it, remove its
// disk and, when named, its cloud-init seed image.
#include <cerrno>
#include <string>

#include "logger/logger.h"
#include "tasks/handlers.h"
#include "tasks/open_vm.h"
#include "tasks/outcome.h"
#include "tasks/remove_path.h"

namespace tasks {
namespace {

constexpr int kDomainRunning = 1;  // VIR_DOMAIN_RUNNING

enum class VmFile { kDisk, kSeed };

// Removes one file of the machine and logs the outcome. Returns false only
// for a failure that counts against the delete: a file that is already gone
// is logged but leaves a repeated delete clean.
bool removeFileLogged(const std::string& path, VmFile what) {
  util::Status removed = removePath(path);
  if (removed) {
    if (what == VmFile::kDisk) {
      LOGF("[delete_vm] диск %s удалён", path);
    } else {
      LOGF("[delete_vm] cloud-init ISO %s удалён", path);
    }
    return true;
  }
  if (what == VmFile::kDisk) {
    LOGF("[delete_vm] удаление диска не удалось: %v", removed.error());
  } else {
    LOGF("[delete_vm] удаление cloud-init ISO не удалось: %v", removed.error());
  }
  return removed.error().code() == ENOENT;
}

}  // namespace

Outcome HandleDeleteVM(const TaskEnv& env, uint64_t /*vmID*/, const Payload& p) {
  const std::string name = readString(p, "name");
  const std::string diskPath = readString(p, "disk_path");
  const std::string seedPath = readString(p, "cloud_init_path");
  Outcome failed;
  auto vm = openVM(
      env, name, [&](const auto& e) { failed = LOGF_OUTCOME(false, "[delete_vm] libvirt connect error: %v", e); },
      [&](const auto& e) { failed = LOGF_OUTCOME(false, "[delete_vm] domain not found: %v", e); });
  if (!vm) return failed;

  bool clean = true;
  // A state that cannot be read counts as "not running".
  if (vm->dom.stateOrZero().state == kDomainRunning) {
    if (auto s = vm->dom.destroy(); !s) {
      LOGF("[delete_vm] failed to destroy: %v", s.error());
      clean = false;
    }
  }
  if (auto s = vm->dom.undefine(); !s) {
    LOGF("[delete_vm] undefine error: %v", s.error());
    clean = false;
  }
  // Tried also for an empty path: the panel always names a disk.
  clean &= removeFileLogged(diskPath, VmFile::kDisk);
  if (!seedPath.empty()) clean &= removeFileLogged(seedPath, VmFile::kSeed);

  if (clean) return LOGF_OUTCOME(true, "[delete_vm] ВМ %s успешно удалена", name);
  return LOGF_OUTCOME(false, "[delete_vm] ВМ %s удалена с ошибками", name);
}

}  // namespace tasks
