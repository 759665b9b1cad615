// The task metrics for GET /metrics: what the intake accepted, how tasks
// ended and how long they ran, the result posts and the hypervisor
// connections.
//
//   auto m = std::make_shared<tasks::TaskMetrics>(registry);
//   m->accepted("create_vm");
//   m->finished("create_vm", /*ok=*/true, 12.5s);
//
//   agent_tasks_accepted_total{type}                 tasks queued
//   agent_tasks_finished_total{type,outcome}         outcome: success, error
//   agent_task_duration_seconds{type}                histogram of run times
//   agent_result_posts_total{outcome}                delivered (any answer), failed
//   agent_libvirt_connections_total                  attempts on the local hypervisor
//   agent_libvirt_connection_failures_total          attempts that failed
//
// Every series of the six task types exists from the start (at 0), so that
// rates and alerts see them before the first task. Counting is a few relaxed
// atomic operations; any thread may count.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "metrics/registry.h"

namespace tasks {

class TaskMetrics {
 public:
  static constexpr std::array<std::string_view, 6> kTypes = {
      "create_vm", "delete_vm", "reboot_vm", "reboot_hard_vm", "migrate_vm", "snapshot_vm"};

  explicit TaskMetrics(metrics::Registry& registry);

  // `type` is one of kTypes; another is not counted.
  void accepted(std::string_view type);
  // `ok`: the task's outcome (tasks::Outcome::ok).
  void finished(std::string_view type, bool ok, std::chrono::duration<double> took);
  // `delivered`: the panel answered, whatever its status.
  void resultPost(bool delivered);
  void libvirtConnection(bool ok);

 private:
  struct PerType {
    metrics::Counter* accepted;
    metrics::Counter* success;
    metrics::Counter* error;
    metrics::Histogram* duration;
  };
  const PerType* find(std::string_view type) const;

  std::array<PerType, kTypes.size()> perType_{};
  metrics::Counter* delivered_;
  metrics::Counter* failed_;
  metrics::Counter* connections_;
  metrics::Counter* connectionFailures_;
};

}  // namespace tasks
