// POST /task: decode, bind to the type's handler, queue and journal, answer.
#include "api/task.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "logger/logger.h"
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

// The request's work, given the journal's way of taking a create_vm result.
using Job = std::function<tasks::Outcome(const tasks::ResultPost&)>;

// The payload of a request text that decoded once already.
tasks::Payload payloadOf(const std::string& text) {
  util::Result<TaskRequest> again = decodeTaskRequest(text);
  if (!again) throw std::logic_error("a queued task no longer decodes");
  return std::move(again->Payload);
}

// The handler of `r.Type` bound to the request, or nothing for an unknown
// type. The job keeps the request's JSON text `body`, not the parsed payload
// (many times larger), and decodes it again when it runs.
std::optional<Job> bindJob(const TaskHandlers& h, const TaskRequest& r, std::shared_ptr<const std::string> body) {
  if (r.Type == "create_vm") {
    return Job([f = h.createVM, id = r.TaskID, body](const tasks::ResultPost& post) {
      tasks::Outcome out = f(id, payloadOf(*body), post);
      giveBackAfter(body->size());
      return out;
    });
  }
  const VMHandler* f = nullptr;
  if (r.Type == "delete_vm") f = &h.deleteVM;
  if (r.Type == "reboot_vm") f = &h.rebootVM;
  if (r.Type == "snapshot_vm") f = &h.snapshotVM;
  if (r.Type == "reboot_hard_vm") f = &h.rebootHardVM;
  if (r.Type == "migrate_vm") f = &h.migrateVM;
  if (!f) return std::nullopt;
  return Job([f = *f, id = r.VMID, body](const tasks::ResultPost&) {
    tasks::Outcome out = f(id, payloadOf(*body));
    giveBackAfter(body->size());
    return out;
  });
}

// Runs one handler and counts how it ended and how long it took.
template <class Run>
tasks::Outcome runCounted(const tasks::TaskEnv& env, std::string_view type, Run run) {
  if (!env.metrics) return run();
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;  // also when the handler throws
  util::ScopeExit count([&] { env.metrics->finished(type, ok, std::chrono::steady_clock::now() - start); });
  tasks::Outcome out = run();
  ok = out.ok;
  return out;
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
  // Not waited for: the worker's next markRunning makes it durable. The
  // task has run, so a crash meanwhile must not run it again, and it does
  // not: it is found running and reported interrupted.
  j.markDoneLater(seq, out.ok ? "success" : "error", out.message);
}

}  // namespace

util::Result<queue::TaskFunc> journaledTask(const TaskHandlers& h, const queue::TaskRecord& record) {
  util::Result<TaskRequest> decoded = decodeTaskRequest(record.request);
  if (!decoded) return util::Error("the stored request does not decode: " + decoded.error().text());
  std::optional<Job> job = bindJob(h, *decoded, std::make_shared<const std::string>(record.request));
  if (!job) return util::Error("unsupported task type " + record.type);
  return queue::TaskFunc([h, seq = record.seq, id = record.taskID, job = std::move(*job)] {
    runJournaled(h, seq, id, job);
  });
}

TaskHandlers defaultTaskHandlers(tasks::TaskEnv env) {
  // One copy shared by every bound task.
  auto e = std::make_shared<const tasks::TaskEnv>(std::move(env));
  auto bindVM = [&e](std::string_view type,
                     tasks::Outcome (*handler)(const tasks::TaskEnv&, uint64_t, const tasks::Payload&)) {
    return [e, type, handler](uint64_t vmID, const tasks::Payload& p) {
      return runCounted(*e, type, [&] { return handler(*e, vmID, p); });
    };
  };
  TaskHandlers h;
  h.createVM = [e](const std::string& taskID, const tasks::Payload& p, const tasks::ResultPost& post) {
    return runCounted(*e, "create_vm", [&] { return tasks::HandleCreateVM(*e, taskID, p, post); });
  };
  h.deleteVM = bindVM("delete_vm", tasks::HandleDeleteVM);
  h.rebootVM = bindVM("reboot_vm", tasks::HandleRebootVM);
  h.snapshotVM = bindVM("snapshot_vm", tasks::HandleSnapshotVM);
  h.rebootHardVM = bindVM("reboot_hard_vm", tasks::HandleHardRebootVM);
  h.migrateVM = bindVM("migrate_vm", tasks::HandleMigrateVM);
  h.enqueue = queue::RunInBackground;
  h.metrics = e->metrics;
  return h;
}

Handler taskHandler(TaskHandlers handlers) {
  auto shared = std::make_shared<const TaskHandlers>(std::move(handlers));
  return [shared](Request& req, Response& resp) {
    const TaskHandlers& h = *shared;
    size_t end = 0;
    const size_t bodySize = req.body().size();
    util::Result<TaskRequest> decoded = decodeTaskRequest(req.body(), &end);
    if (!decoded) {
      giveBackAfter(bodySize);  // what was built before the fault
      resp.json(400, {{"error", "неверный JSON"}});
      return;
    }
    const std::string taskID = decoded->TaskID;
    const std::string type = decoded->Type;
    decoded->Payload = tasks::Payload();
    giveBackAfter(bodySize);
    auto body = std::make_shared<const std::string>(req.takeBody(end));
    std::optional<Job> job = bindJob(h, *decoded, body);
    if (!job) {
      resp.json(400, {{"error", "неподдерживаемый тип задачи"}});
      return;
    }

    if (!h.journal) {
      if (!h.enqueue([job = std::move(*job)] { job({}); }, {})) {  // waits while the queue is full
        resp.json(503, {{"error", std::string(kStopping)}});
        return;
      }
      if (h.metrics) h.metrics->accepted(type);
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
      *write = h.journal->submitAppend({taskID, type, *body});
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
    if (h.metrics) h.metrics->accepted(type);
    resp.json(202, {{"status", "queued"}});
  };
}

void taskTooLargeHandler(Request&, Response& resp) {
  resp.json(413, {{"error", "слишком большое тело запроса"}});
}

}  // namespace api
