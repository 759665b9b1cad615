// POST /task: decode, bind to the type's handler, queue, answer.
#include "api/task.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "tasks/handlers.h"
#include "util/scope_exit.h"

namespace api {

namespace {

// Runs one handler and counts how it ended and how long it took.
template <class Run>
void runCounted(const tasks::TaskEnv& env, std::string_view type, Run run) {
  if (!env.metrics) {
    run();
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  tasks::Outcome outcome = tasks::Outcome::kError;  // also when the handler throws
  util::ScopeExit count([&] { env.metrics->finished(type, outcome, std::chrono::steady_clock::now() - start); });
  outcome = run();
}

}  // namespace

TaskHandlers defaultTaskHandlers(tasks::TaskEnv env) {
  // One copy shared by every bound task.
  auto e = std::make_shared<const tasks::TaskEnv>(std::move(env));
  auto bind = [&e](std::string_view type, tasks::Outcome (*handler)(const tasks::TaskEnv&, uint64_t,
                                                                     const tasks::Payload&)) {
    return [e, type, handler](uint64_t vmID, const tasks::Payload& p) {
      runCounted(*e, type, [&] { return handler(*e, vmID, p); });
    };
  };
  TaskHandlers h;
  h.createVM = [e](const std::string& taskID, const tasks::Payload& p) {
    runCounted(*e, "create_vm", [&] { return tasks::HandleCreateVM(*e, taskID, p); });
  };
  h.deleteVM = bind("delete_vm", tasks::HandleDeleteVM);
  h.rebootVM = bind("reboot_vm", tasks::HandleRebootVM);
  h.snapshotVM = bind("snapshot_vm", tasks::HandleSnapshotVM);
  h.rebootHardVM = bind("reboot_hard_vm", tasks::HandleHardRebootVM);
  h.migrateVM = bind("migrate_vm", tasks::HandleMigrateVM);
  h.enqueue = queue::RunInBackground;
  h.metrics = e->metrics;
  return h;
}

Handler taskHandler(TaskHandlers handlers) {
  return [h = std::move(handlers)](Request& req, Response& resp) {
    util::Result<TaskRequest> decoded = decodeTaskRequest(req.body());
    if (!decoded) {
      resp.json(400, {{"error", "неверный JSON"}});
      return;
    }
    TaskRequest& r = *decoded;

    queue::TaskFunc task;
    if (r.Type == "create_vm") {
      task = [f = h.createVM, id = std::move(r.TaskID), p = std::move(r.Payload)] { f(id, p); };
    } else {
      const std::function<void(uint64_t, const tasks::Payload&)>* f = nullptr;
      if (r.Type == "delete_vm") f = &h.deleteVM;
      if (r.Type == "reboot_vm") f = &h.rebootVM;
      if (r.Type == "snapshot_vm") f = &h.snapshotVM;
      if (r.Type == "reboot_hard_vm") f = &h.rebootHardVM;
      if (r.Type == "migrate_vm") f = &h.migrateVM;
      if (!f) {
        resp.json(400, {{"error", "неподдерживаемый тип задачи"}});
        return;
      }
      task = [f = *f, id = r.VMID, p = std::move(r.Payload)] { f(id, p); };
    }
    h.enqueue(std::move(task));  // waits while the queue is full
    if (h.metrics) h.metrics->accepted(r.Type);
    resp.json(202, {{"status", "queued"}});
  };
}

void taskTooLargeHandler(Request&, Response& resp) {
  resp.json(413, {{"error", "слишком большое тело запроса"}});
}

}  // namespace api
