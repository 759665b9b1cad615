// POST /task: decode, bind to the type's handler, queue, answer.
#include "api/task.h"

#include <memory>
#include <utility>

#include "tasks/handlers.h"

namespace api {

TaskHandlers defaultTaskHandlers(tasks::TaskEnv env) {
  // One copy shared by every bound task.
  auto e = std::make_shared<const tasks::TaskEnv>(std::move(env));
  auto bind = [&e](void (*handler)(const tasks::TaskEnv&, uint64_t, const tasks::Payload&)) {
    return [e, handler](uint64_t vmID, const tasks::Payload& p) { handler(*e, vmID, p); };
  };
  TaskHandlers h;
  h.createVM = [e](const std::string& taskID, const tasks::Payload& p) { tasks::HandleCreateVM(*e, taskID, p); };
  h.deleteVM = bind(tasks::HandleDeleteVM);
  h.rebootVM = bind(tasks::HandleRebootVM);
  h.snapshotVM = bind(tasks::HandleSnapshotVM);
  h.rebootHardVM = bind(tasks::HandleHardRebootVM);
  h.migrateVM = bind(tasks::HandleMigrateVM);
  h.enqueue = queue::RunInBackground;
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
    resp.json(202, {{"status", "queued"}});
  };
}

void taskTooLargeHandler(Request&, Response& resp) {
  resp.json(413, {{"error", "слишком большое тело запроса"}});
}

}  // namespace api
