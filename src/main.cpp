// Program entry: wires the subsystems together in the start-up order, handing
// each the settings it needs from the loaded configuration, and stops them
// in order on SIGTERM or SIGINT.
#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/routes.h"
#include "api/server.h"
#include "config/config.h"
#include "config/config_path.h"
#include "images/image_store.h"
#include "logger/logger.h"
#include "queue/queue.h"
#include "queue/result_delivery.h"
#include "queue/task_journal.h"
#include "tasks/send_task.h"
#include "tasks/task_env.h"

namespace {

// The message of a task that was running when the agent stopped, and of the
// error result that an interrupted create_vm posts.
constexpr const char* kInterrupted = "агент остановлен во время выполнения задачи";

bool postsResult(const queue::TaskRecord& t) { return t.type == "create_vm"; }

// "t-1, t-2, #7": the tasks by task id, or by place in the journal without one.
std::string namesOf(const std::vector<queue::TaskRecord>& tasks) {
  std::string out;
  for (const queue::TaskRecord& t : tasks) {
    if (!out.empty()) out += ", ";
    out += t.taskID.empty() ? "#" + std::to_string(t.seq) : t.taskID;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (upload parts held in memory, archive blocks) come straight
  // from mmap and go back to the system when freed; otherwise glibc keeps them
  // in per-thread arenas and the agent's footprint grows with every upload.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // SIGTERM and SIGINT are taken by sigwait below; every thread started from
  // here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string path = config::getConfigPath(args, [](const char* name) { return std::getenv(name); });

  // Failures up to here go to standard error with the initial header; no log
  // file is opened, no thread started, no port bound.
  config::Load(path);
  const config::Config& cfg = config::AppConfig;
  if (util::Status valid = config::validate(cfg); !valid) {
    LOG_FATALF("invalid config: %v", valid.error());
  }

  logger::Init();

  auto opened = queue::TaskJournal::open(
      {.dir = cfg.StateDir, .taskHistory = cfg.TaskHistory, .resultRetryFor = cfg.ResultRetryFor});
  if (!opened) LOG_FATALF("Ошибка запуска агента: %v", opened.error());
  std::shared_ptr<queue::TaskJournal> journal = std::move(*opened);
  auto recovered = journal->recover({.postsResult = postsResult, .interruptedMessage = kInterrupted});
  if (!recovered) LOG_FATALF("Ошибка запуска агента: %v", recovered.error());
  for (const queue::TaskRecord& t : recovered->interrupted) {
    LOGF("задача прервана остановкой агента: task_id=%q type=%q", t.taskID, t.type);
  }
  for (const queue::PendingResult& r : recovered->unsure) {
    // The panel may have it already: a second post could duplicate it.
    LOGF("sendTask: task_id=%s: результат мог дойти до панели, повторно не отправляется", r.taskID);
  }

  const tasks::PanelSettings panel{.url = cfg.PanelURL};
  auto results = std::make_shared<queue::ResultDelivery>(
      journal, [panel](const std::string& id, const std::string& status, const std::string& message) {
        switch (tasks::sendTask(panel, id, status, message)) {
          case tasks::Sent::kAnswered:
            return queue::PostResult::kAnswered;
          case tasks::Sent::kNotSent:
            return queue::PostResult::kNotSent;
          case tasks::Sent::kUnsure:
            break;
        }
        return queue::PostResult::kUnsure;
      });

  queue::Init(cfg.Workers);

  const tasks::TaskEnv taskEnv{.panel = panel, .domainType = cfg.DomainType};
  api::TaskHandlers handlers = api::defaultTaskHandlers(taskEnv);
  handlers.journal = journal;
  handlers.results = results;

  // Tasks accepted before the last stop run first, in their order.
  for (const queue::TaskRecord& t : recovered->queued) {
    util::Result<queue::TaskFunc> task = api::journaledTask(handlers, t);
    if (!task) {
      LOGF("задача из журнала не запущена: task_id=%q type=%q: %v", t.taskID, t.type, task.error());
      if (auto r = journal->markRunning(t.seq); r && *r) {
        (void)journal->markDone(t.seq, "error", task.error().text());
      }
      continue;
    }
    queue::RunInBackground(std::move(*task));
  }
  if (!recovered->queued.empty()) {
    LOGF("задачи из журнала поставлены в очередь: %d", static_cast<int64_t>(recovered->queued.size()));
  }
  results->start();

  auto router = api::SetupRouter({.tasks = std::move(handlers),
                                  .images = std::make_shared<images::ImageStore>(images::StoreSettings{}),
                                  .journal = journal});

  LOGF("Агент запущен на %s", cfg.Listen);
  auto server = api::Server::start(cfg.Listen, router);
  if (!server) LOG_FATALF("Ошибка запуска агента: %v", server.error());

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  LOGF("Получен сигнал %s, агент останавливается: новые задачи не принимаются, ожидание выполняемых до %d с",
       signal == SIGTERM ? "SIGTERM" : "SIGINT",
       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(cfg.ShutdownGrace).count()));
  const size_t stillRunning = queue::taskQueue().stop(cfg.ShutdownGrace);

  if (stillRunning > 0) {
    // Past the grace: what still runs is given up, as after a crash.
    if (auto running = journal->list(queue::TaskState::Running); running) {
      for (const queue::TaskRecord& t : *running) {
        if (auto r = journal->markInterrupted(t.seq, kInterrupted, postsResult(t)); r && *r) {
          LOGF("задача прервана остановкой агента: task_id=%q type=%q", t.taskID, t.type);
        }
      }
    }
  }
  auto queued = journal->list(queue::TaskState::Queued);
  if (!queued) {
    LOGF("Агент остановлен; журнал задач не прочитан: %v", queued.error());
  } else if (queued->empty()) {
    LOGF("Агент остановлен; в очереди задач не осталось");
  } else {
    LOGF("Агент остановлен; в журнале ждут выполнения после запуска %d задач: %s",
         static_cast<int64_t>(queued->size()), namesOf(*queued));
  }
  // Everything the next start needs is durable in the journal. Threads may
  // still be inside a task or a result post: no destructor may run under
  // them, so the process ends here, as it does on a fatal start-up error.
  std::_Exit(0);
}
