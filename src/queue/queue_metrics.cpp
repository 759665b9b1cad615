// The queue's gauges, read from the queue at each rendering.
#include "queue/queue_metrics.h"

namespace queue {

// Each lambda keeps q by reference and reads it only when render runs it, so every scrape shows
// current values. Capacity never changes but is still exposed as a gauge. Calling this twice on
// one registry repeats the names and throws std::invalid_argument.
void registerMetrics(metrics::Registry& registry, const TaskQueue& q) {
  registry.gaugeCallback("agent_queue_tasks_waiting", "Tasks waiting in the queue for a worker.",
                         [&q] { return static_cast<double>(q.waiting()); });
  registry.gaugeCallback("agent_queue_capacity", "Places in the task queue.",
                         [&q] { return static_cast<double>(q.capacity()); });
  registry.gaugeCallback("agent_queue_blocked_producers", "POST /task requests waiting for a place in the queue.",
                         [&q] { return static_cast<double>(q.blockedProducers()); });
  registry.gaugeCallback("agent_workers", "Worker threads started.",
                         [&q] { return static_cast<double>(q.workers()); });
  registry.gaugeCallback("agent_workers_busy", "Workers running a task.",
                         [&q] { return static_cast<double>(q.busyWorkers()); });
}

}  // namespace queue
