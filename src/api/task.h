// The task intake: POST /task decodes a TaskRequest, binds it to the handler
// of its type and queues it.
//
//   api::TaskHandlers h = api::defaultTaskHandlers(env);   // tasks::Handle* with env
//   h.rebootVM = [](uint64_t id, const tasks::Payload& p) { ... };  // tests
//   router.handle("POST", "/task", api::taskHandler(std::move(h)), ...);
//
// Answers: 202 {"status":"queued"} once the task is queued (which waits
// while the queue is full), 400 {"error":"неверный JSON"} for a body that
// does not decode, 400 {"error":"неподдерживаемый тип задачи"} for an
// unknown type, 413 for a body over kMaxTaskBody. The intake logs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api/http.h"
#include "api/task_request.h"
#include "queue/queue.h"
#include "tasks/payload.h"
#include "tasks/task_env.h"

namespace api {

// The largest POST /task body read.
inline constexpr uint64_t kMaxTaskBody = 8 * 1024 * 1024;

// The handler of each task type, and the queue the bound tasks go to.
struct TaskHandlers {
  std::function<void(const std::string& taskID, const tasks::Payload&)> createVM;
  std::function<void(uint64_t vmID, const tasks::Payload&)> deleteVM;
  std::function<void(uint64_t vmID, const tasks::Payload&)> rebootVM;
  std::function<void(uint64_t vmID, const tasks::Payload&)> snapshotVM;
  std::function<void(uint64_t vmID, const tasks::Payload&)> rebootHardVM;
  std::function<void(uint64_t vmID, const tasks::Payload&)> migrateVM;
  std::function<void(queue::TaskFunc)> enqueue;
};

// tasks::Handle* with `env`, and queue::RunInBackground.
TaskHandlers defaultTaskHandlers(tasks::TaskEnv env);

// The POST /task handler over `handlers`.
Handler taskHandler(TaskHandlers handlers);

// Answers a body larger than kMaxTaskBody.
void taskTooLargeHandler(Request& req, Response& resp);

}  // namespace api
