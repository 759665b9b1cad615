// The task intake: POST /task decodes a TaskRequest, binds it to the handler
// of its type, queues it and, with a journal, writes it there as it takes
// its place in the queue.
//
//   api::TaskHandlers h = api::defaultTaskHandlers(env);   // tasks::Handle* with env
//   h.rebootVM = [](uint64_t id, const tasks::Payload& p) { ...; return tasks::Outcome{}; };  // tests
//   h.journal = journal; h.results = delivery;             // the agent
//   router.handle("POST", "/task", api::taskHandler(std::move(h)), ...);
//
// Answers: 202 {"status":"queued"} once the task is queued (which waits
// while the queue is full) and, with a journal, durable there; 400
// {"error":"неверный JSON"} for a body that does not decode, 400
// {"error":"неподдерживаемый тип задачи"} for an unknown type (neither
// touches the journal), 413 for a body over kMaxTaskBody, 503
// {"error":"агент останавливается"} once the queue is stopped, 500 when the
// journal cannot take the task (it is then not run). Each accepted task is
// logged: "задача принята: task_id=\"t-1\" type=\"reboot_vm\"".
//
// A journaled task is marked running (durably) before its handler starts
// and done with the handler's outcome after it; a task the journal no
// longer has as queued (interrupted by a stop) does not run. create_vm
// stores its result in the journal with the task's end, then posts it
// through `results`.
//
// What a queued task holds is bounded: the body is at most kMaxTaskBody with
// at most kMaxTaskValues JSON values (decodeTaskRequest), and the queue keeps
// the body's JSON text (up to the end of its first value) rather than the
// parsed document, which is many times larger; the worker decodes it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http.h"
#include "api/task_request.h"
#include "queue/queue.h"
#include "queue/result_delivery.h"
#include "queue/task_journal.h"
#include "tasks/handlers.h"
#include "tasks/payload.h"
#include "tasks/task_env.h"
#include "tasks/task_metrics.h"

namespace api {

// The largest POST /task body read (the panel's are a few hundred bytes).
inline constexpr uint64_t kMaxTaskBody = 1024 * 1024;

// The text of POST /task while the agent stops.
inline constexpr std::string_view kStopping = "агент останавливается";

using VMHandler = std::function<tasks::Outcome(uint64_t vmID, const tasks::Payload&)>;

// The handler of each task type, the queue the bound tasks go to, and the
// journal that keeps them.
struct TaskHandlers {
  std::function<tasks::Outcome(const std::string& taskID, const tasks::Payload&, const tasks::ResultPost&)>
      createVM;
  VMHandler deleteVM;
  VMHandler rebootVM;
  VMHandler snapshotVM;
  VMHandler rebootHardVM;
  VMHandler migrateVM;
  // Queues the task, running `onAdmit` as it takes its place; false when the
  // queue no longer takes tasks.
  std::function<bool(queue::TaskFunc, const queue::AdmitFunc& onAdmit)> enqueue;
  // Without a journal tasks are not journaled, and create_vm posts its own
  // result (unit tests of the intake).
  std::shared_ptr<queue::TaskJournal> journal;
  std::shared_ptr<queue::ResultDelivery> results;
  // Tasks accepted are counted here when set.
  std::shared_ptr<tasks::TaskMetrics> metrics;
};

// The task of a journaled record: what start-up queues again. Runs the
// handler of `record.type` on `record.request` as the intake would.
[[nodiscard]] util::Result<queue::TaskFunc> journaledTask(const TaskHandlers& handlers,
                                                          const queue::TaskRecord& record);

// tasks::Handle* with `env`, and queue::RunInBackground. With env.metrics,
// each task's end is counted by type and outcome (a task that throws counts
// as an error) with its run time, and so are the tasks accepted.
TaskHandlers defaultTaskHandlers(tasks::TaskEnv env);

// The POST /task handler over `handlers`.
Handler taskHandler(TaskHandlers handlers);

// Answers a body larger than kMaxTaskBody.
void taskTooLargeHandler(Request& req, Response& resp);

}  // namespace api
