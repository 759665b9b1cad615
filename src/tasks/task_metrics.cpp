// Registering and counting the task metrics.
#include "tasks/task_metrics.h"

namespace tasks {

// Each label series is resolved once here and kept as a pointer, so the counting methods below
// never look labels up in the registry.
TaskMetrics::TaskMetrics(metrics::Registry& registry) {
  auto& accepted = registry.counter("agent_tasks_accepted_total", "Tasks queued by POST /task.", {"type"});
  auto& finished =
      registry.counter("agent_tasks_finished_total", "Tasks that ended, by type and outcome.", {"type", "outcome"});
  // From a reboot (well under a second) to a migration of a large machine.
  auto& duration = registry.histogram("agent_task_duration_seconds", "How long tasks ran, by type.",
                                      {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}, {"type"});
  for (size_t i = 0; i < kTypes.size(); ++i) {
    // perType_[i] belongs to kTypes[i]; find depends on the two keeping the same index order.
    perType_[i] = {&accepted.with({kTypes[i]}), &finished.with({kTypes[i], "success"}),
                   &finished.with({kTypes[i], "error"}), &duration.with({kTypes[i]})};
  }
  auto& posts = registry.counter("agent_result_posts_total",
                                 "create_vm results posted to the panel: delivered (the panel answered) or failed.",
                                 {"outcome"});
  delivered_ = &posts.with({"delivered"});
  failed_ = &posts.with({"failed"});
  connections_ = &registry.counter("agent_libvirt_connections_total",
                                   "Attempts to connect to the local hypervisor.").with({});
  connectionFailures_ = &registry.counter("agent_libvirt_connection_failures_total",
                                          "Attempts to connect to the local hypervisor that failed.").with({});
}

// Linear scan over kTypes; an unknown type gives nullptr.
const TaskMetrics::PerType* TaskMetrics::find(std::string_view type) const {
  for (size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i] == type) return &perType_[i];
  }
  return nullptr;
}

void TaskMetrics::accepted(std::string_view type) {
  // Types outside kTypes are not counted.
  if (const PerType* t = find(type)) t->accepted->inc();
}

// The outcome and the duration are recorded together. took counts in seconds, so a 250 ms task is
// observed as 0.25 and lands in the 0.5 bucket and every bucket above it.
void TaskMetrics::finished(std::string_view type, bool ok, std::chrono::duration<double> took) {
  const PerType* t = find(type);
  if (t == nullptr) return;
  (ok ? t->success : t->error)->inc();
  t->duration->observe(took.count());
}

// Exactly one of the two outcome counters moves per post.
void TaskMetrics::resultPost(bool delivered) { (delivered ? delivered_ : failed_)->inc(); }

void TaskMetrics::libvirtConnection(bool ok) {
  // Every attempt counts here and failures count again below, so successes equal the first counter
  // minus the second.
  connections_->inc();
  if (!ok) connectionFailures_->inc();
}

}  // namespace tasks
