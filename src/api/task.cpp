// POST /task: decode, bind to the type's handler, queue and journal, answer.
#include "api/task.h"

#include <memory>
#include <optional>
#include <utility>

#include "logger/logger.h"

namespace api {

namespace {

// The request's work, given the journal's way of taking a create_vm result.
using Job = std::function<tasks::Outcome(const tasks::ResultPost&)>;

// The handler of `r.Type` bound to the request, or nothing for an unknown type.
std::optional<Job> bind(const TaskHandlers& h, TaskRequest r) {
  if (r.Type == "create_vm") {
    return Job([f = h.createVM, id = std::move(r.TaskID), p = std::move(r.Payload)](const tasks::ResultPost& post) {
      return f(id, p, post);
    });
  }
  const VMHandler* f = nullptr;
  if (r.Type == "delete_vm") f = &h.deleteVM;
  if (r.Type == "reboot_vm") f = &h.rebootVM;
  if (r.Type == "snapshot_vm") f = &h.snapshotVM;
  if (r.Type == "reboot_hard_vm") f = &h.rebootHardVM;
  if (r.Type == "migrate_vm") f = &h.migrateVM;
  if (!f) return std::nullopt;
  return Job([f = *f, id = r.VMID, p = std::move(r.Payload)](const tasks::ResultPost&) { return f(id, p); });
}

// Runs a journaled task: running (durable) before the work, done after it.
void runJournaled(const TaskHandlers& h, int64_t seq, const std::string& taskID, const Job& job) {
  queue::TaskJournal& j = *h.journal;
  util::Result<bool> started = j.markRunning(seq);
  if (!started) {
    LOGF("[%s] задача не запущена: журнал задач недоступен: %v", taskID, started.error());
    return;
  }
  if (!*started) return;  // no longer queued: interrupted by a stop
  bool finished = false;  // the result post has ended the task in the journal
  const tasks::ResultPost post = [&](const std::string& status, const std::string& message,
                                     const std::string& shown) {
    const char* outcome = status == "success" ? "success" : "error";
    util::Result<bool> stored = j.finishWithResult(seq, outcome, shown, status, message);
    if (!stored) {
      // Not stored: post it once all the same, as the agent always did.
      LOGF("[%s] журнал задач недоступен: %v", taskID, stored.error());
      h.results->postFirst(seq, taskID, status, message);
      return;
    }
    finished = true;
    if (*stored) h.results->postFirst(seq, taskID, status, message);
  };
  const tasks::Outcome out = job(post);
  if (finished) return;
  if (auto done = j.markDone(seq, out.ok ? "success" : "error", out.message); !done) {
    LOGF("[%s] журнал задач недоступен: %v", taskID, done.error());
  }
}

}  // namespace

util::Result<queue::TaskFunc> journaledTask(const TaskHandlers& h, const queue::TaskRecord& record) {
  util::Result<TaskRequest> decoded = decodeTaskRequest(record.request);
  if (!decoded) return util::Error("the stored request does not decode: " + decoded.error().text());
  std::optional<Job> job = bind(h, std::move(*decoded));
  if (!job) return util::Error("unsupported task type " + record.type);
  return queue::TaskFunc([h, seq = record.seq, id = record.taskID, job = std::move(*job)] {
    runJournaled(h, seq, id, job);
  });
}

TaskHandlers defaultTaskHandlers(tasks::TaskEnv env) {
  // One copy shared by every bound task.
  auto e = std::make_shared<const tasks::TaskEnv>(std::move(env));
  auto bind = [&e](tasks::Outcome (*handler)(const tasks::TaskEnv&, uint64_t, const tasks::Payload&)) {
    return [e, handler](uint64_t vmID, const tasks::Payload& p) { return handler(*e, vmID, p); };
  };
  TaskHandlers h;
  h.createVM = [e](const std::string& taskID, const tasks::Payload& p, const tasks::ResultPost& post) {
    return tasks::HandleCreateVM(*e, taskID, p, post);
  };
  h.deleteVM = bind(tasks::HandleDeleteVM);
  h.rebootVM = bind(tasks::HandleRebootVM);
  h.snapshotVM = bind(tasks::HandleSnapshotVM);
  h.rebootHardVM = bind(tasks::HandleHardRebootVM);
  h.migrateVM = bind(tasks::HandleMigrateVM);
  h.enqueue = queue::RunInBackground;
  return h;
}

Handler taskHandler(TaskHandlers handlers) {
  auto shared = std::make_shared<const TaskHandlers>(std::move(handlers));
  return [shared](Request& req, Response& resp) {
    const TaskHandlers& h = *shared;
    util::Result<TaskRequest> decoded = decodeTaskRequest(req.body());
    if (!decoded) {
      resp.json(400, {{"error", "неверный JSON"}});
      return;
    }
    const std::string taskID = decoded->TaskID;
    const std::string type = decoded->Type;
    std::optional<Job> job = bind(h, std::move(*decoded));
    if (!job) {
      resp.json(400, {{"error", "неподдерживаемый тип задачи"}});
      return;
    }

    if (!h.journal) {
      if (!h.enqueue([job = std::move(*job)] { job({}); }, {})) {  // waits while the queue is full
        resp.json(503, {{"error", std::string(kStopping)}});
        return;
      }
      resp.json(202, {{"status", "queued"}});
      return;
    }

    // The write is submitted as the task takes its place, so the journal's
    // order is the queue's; the worker waits for it as the intake does.
    auto write = std::make_shared<std::optional<queue::PendingWrite>>();
    queue::TaskFunc task = [shared, write, taskID, job = std::move(*job)] {
      util::Result<int64_t> seq = (*write)->wait();
      if (!seq) return;  // not accepted: the intake answered 500
      runJournaled(*shared, *seq, taskID, job);
    };
    const queue::AdmitFunc journal = [&] {
      *write = h.journal->submitAppend({taskID, type, std::string(req.body())});
    };
    if (!h.enqueue(std::move(task), journal)) {  // waits while the queue is full
      resp.json(503, {{"error", std::string(kStopping)}});
      return;
    }
    util::Result<int64_t> seq = (*write)->wait();
    if (!seq) {
      LOGF("задача не принята: task_id=%q type=%q: %v", taskID, type, seq.error());
      resp.json(500, {{"error", "журнал задач недоступен"}});
      return;
    }
    LOGF("задача принята: task_id=%q type=%q", taskID, type);
    resp.json(202, {{"status", "queued"}});
  };
}

void taskTooLargeHandler(Request&, Response& resp) {
  resp.json(413, {{"error", "слишком большое тело запроса"}});
}

}  // namespace api
