// POST /task: decode, bind to the type's handler, queue, answer.
#include "api/task.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tasks/handlers.h"
#include "util/scope_exit.h"

namespace api {
namespace {

// Bodies from this size on make documents of many small blocks.
constexpr size_t kLargeBody = 64 * 1024;

// Once the document of a large body is freed: glibc gives back by itself only
// the top of each heap, so the freed blocks of the thread that decoded it
// would stay resident; ask for every free page back. (The panel's bodies are a
// few hundred bytes and never pay for this.)
void giveBackAfter(size_t bodySize) {
  if (bodySize >= kLargeBody) (void)::malloc_trim(0);
}

}  // namespace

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
    size_t end = 0;
    const size_t bodySize = req.body().size();
    util::Result<TaskRequest> decoded = decodeTaskRequest(req.body(), &end);
    if (!decoded) {
      giveBackAfter(bodySize);  // what was built before the fault
      resp.json(400, {{"error", "неверный JSON"}});
      return;
    }
    TaskRequest& r = *decoded;
    // The queue keeps the request's JSON text, not the parsed document (many
    // times larger); the worker decodes it again, to the same payload.
    r.Payload = tasks::Payload();
    giveBackAfter(bodySize);
    auto packed = std::make_shared<const std::string>(req.takeBody(end));
    auto unpack = [](const std::string& text) {
      util::Result<TaskRequest> again = decodeTaskRequest(text);
      if (!again) throw std::logic_error("a queued task no longer decodes");
      return std::move(again->Payload);
    };

    queue::TaskFunc task;
    if (r.Type == "create_vm") {
      task = [f = h.createVM, id = std::move(r.TaskID), p = std::move(packed), unpack] {
        f(id, unpack(*p));
        giveBackAfter(p->size());
      };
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
      task = [f = *f, id = r.VMID, p = std::move(packed), unpack] {
        f(id, unpack(*p));
        giveBackAfter(p->size());
      };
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
