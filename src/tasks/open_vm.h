// The first two steps of every task that acts on an existing machine: a
// connection of the task's own, and the machine's domain on it.
//
//   auto vm = tasks::openVM(env, name,
//       [](const auto& e) { LOGF("[reboot_vm] connect error: %v", e); },
//       [](const auto& e) { LOGF("[reboot_vm] not found: %v", e); });
//   if (!vm) return;              // logged by the handler's own lines
//   vm->dom.reboot();
//   // leaving the scope releases the domain, then closes the connection
//
// The handler keeps its own log lines (and their source positions); this only
// opens, looks up and orders the release.
#pragma once

#include <optional>
#include <string>

#include "tasks/task_env.h"
#include "virt/hypervisor.h"

namespace tasks {

// A machine's domain on a connection of its own. Members are destroyed in
// the reverse order: the domain handle first, then the connection.
struct OpenVM {
  virt::HypervisorConnection conn;
  virt::DomainHandle dom;
};

// Opens env.hypervisorURI and looks up `name`. On failure calls
// `connectFailed` or `notFound` with the HypervisorError and returns nothing
// (a connection that was opened is closed again).
template <class OnConnect, class OnLookup>
std::optional<OpenVM> openVM(const TaskEnv& env, const std::string& name, OnConnect connectFailed,
                             OnLookup notFound) {
  auto conn = virt::HypervisorConnection::open(env.hypervisorURI);
  if (!conn) {
    connectFailed(conn.error());
    return std::nullopt;
  }
  auto dom = conn->lookupByName(name);
  if (!dom) {
    notFound(dom.error());
    return std::nullopt;
  }
  return OpenVM{std::move(*conn), std::move(*dom)};
}

}  // namespace tasks
