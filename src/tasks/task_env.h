// What the task handlers need from outside: built once by main from the
// configuration and handed to every handler; tests build their own.
//
//   tasks::TaskEnv env{.panel = {.url = cfg.PanelURL}};
//   tasks::HandleCreateVM(env, "t-1001", payload);
//
//   tasks::TaskEnv test{.panel = {.url = panel.url(), .timeout = 1s},
//                       .hypervisorURI = "test:///default", .seedImageDir = dir};
//
// Read-only while tasks run; every worker may use it at once.
#pragma once

#include <string>

#include "tasks/migration_guard.h"
#include "tasks/send_task.h"
#include "virt/hypervisor.h"

namespace tasks {

// Where seed images of new machines go.
inline constexpr std::string_view kSeedImageDir = "/var/lib/libvirt/images";

struct TaskEnv {
  PanelSettings panel;                                   // where create_vm results go
  std::string hypervisorURI = std::string(virt::kLocalURI);  // every handler's own connection
  std::string seedImageDir = std::string(kSeedImageDir);     // "<dir>/<name>-seed.iso"
  // "domain_type" of the configuration: "auto" (also when empty), "kvm" or
  // "qemu"; create_vm resolves it with virt::hostDomainType.
  std::string domainType;
  // When migrate_vm gives a live migration up ("migration_stall",
  // "migration_timeout_per_gib").
  MigrationGuardSettings migrationGuard;
};

}  // namespace tasks
