// The process-wide task queue and its production entry points.
#include "queue/queue.h"

#include <memory>
#include <new>

#include "logger/logger.h"

namespace queue {

TaskQueue& taskQueue() {
  // Built on first use and never destroyed: the workers run until the
  // process ends, so the queue they wait on must outlive static destruction.
  alignas(TaskQueue) static unsigned char storage[sizeof(TaskQueue)];
  static TaskQueue* const q = std::construct_at(reinterpret_cast<TaskQueue*>(storage), kCapacity);
  return *q;
}

void Init(int64_t workers) {
  util::Status started = taskQueue().startWorkers(workers);
  if (!started) LOG_FATALF("cannot start workers: %v", started.error());
}

bool RunInBackground(TaskFunc task, const AdmitFunc& onAdmit) {
  return taskQueue().push(std::move(task), onAdmit);
}

}  // namespace queue
