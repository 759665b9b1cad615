// The queue's gauges for GET /metrics, read when the metrics are rendered.
//
//   queue::registerMetrics(registry, queue::taskQueue());
//
//   agent_queue_tasks_waiting       tasks waiting for a worker
//   agent_queue_capacity            places in the queue
//   agent_queue_blocked_producers   POST /task requests waiting for a place
//   agent_workers                   workers started
//   agent_workers_busy              workers running a task
#pragma once

#include "metrics/registry.h"
#include "queue/queue.h"

namespace queue {

// `q` must outlive the registry's renderings.
void registerMetrics(metrics::Registry& registry, const TaskQueue& q);

}  // namespace queue
