// Program entry: wires the subsystems together in the start-up order, handing
// each the settings it needs from the loaded configuration, and stops them
// in order on SIGTERM or SIGINT.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/listen_socket.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/server_security.h"
#include "config/config.h"
#include "config/config_path.h"
#include "images/image_store.h"
#include "logger/logger.h"
#include "queue/queue.h"
#include "queue/result_delivery.h"
#include "queue/task_journal.h"
#include "tasks/send_task.h"
#include "tasks/task_env.h"
#include "util/secret_file.h"
#include "util/shared_value.h"

namespace {

using PanelToken = util::SharedValue<std::string>;

api::SecurityFiles securityFiles(const config::Config& cfg) {
  return {.tokenFile = cfg.AuthTokenFile,
          .certFile = cfg.TLSCertFile,
          .keyFile = cfg.TLSKeyFile,
          .clientCAFile = cfg.TLSClientCAFile,
          .clientNames = cfg.TLSClientNames};
}

util::Result<std::string> loadPanelToken(const config::Config& cfg) {
  if (cfg.PanelTokenFile.empty()) return std::string();
  util::Result<std::string> token = util::readSecretFile(cfg.PanelTokenFile);
  if (!token) return util::Error("panel_token_file: " + token.error().text());
  return token;
}

// The warnings an operator should see once, at start-up.
void warnAboutExposure(const config::Config& cfg, const api::ServerSecurity& sec) {
  if (sec.token.empty() && !sec.mutualTLS() && !api::isLoopbackListen(cfg.Listen)) {
    LOGF("WARNING: the API on %s has no authentication: whoever reaches the port can create and delete "
         "machines on this host; set auth_token_file or tls_client_ca_file",
         cfg.Listen);
  }
  if (cfg.PanelURL.size() >= 7 && (cfg.PanelURL.compare(0, 7, "http://") == 0 ||
                                   cfg.PanelURL.compare(0, 7, "HTTP://") == 0)) {
    LOGF("WARNING: panel_url is plain http: every create_vm result carries the new machine's root and VNC "
         "passwords%s across the network in clear; use https",
         cfg.PanelTokenFile.empty() ? "" : " and the panel token");
  }
}

// SIGHUP: the certificate, key, CA and token files are read anew. A set
// that fails to load leaves the one in force; the reason is logged.
void reloadOnSighup(const config::Config& cfg, api::Server& server, PanelToken& panelToken) {
  util::Result<std::shared_ptr<const api::ServerSecurity>> sec = api::loadServerSecurity(securityFiles(cfg));
  util::Result<std::string> token = loadPanelToken(cfg);
  if (!sec) {
    LOGF("SIGHUP: keeping the current certificates and tokens: %v", sec.error());
    return;
  }
  if (!token) {
    LOGF("SIGHUP: keeping the current certificates and tokens: %v", token.error());
    return;
  }
  if (util::Status reloaded = server.reload(*sec); !reloaded) {
    LOGF("SIGHUP: keeping the current certificates and tokens: %v", reloaded.error());
    return;
  }
  panelToken.set(std::move(*token));
  LOGF("SIGHUP: certificates and tokens reloaded");
}

}  // namespace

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

  // SIGTERM and SIGINT (stop) and SIGHUP (reload) are taken by the main
  // thread's sigwait below; blocked here, before any thread starts, so that
  // every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string path = config::getConfigPath(args, [](const char* name) { return std::getenv(name); });

  // Failures up to here go to standard error with the initial header; no log
  // file is opened, no thread started, no port bound.
  config::Load(path);
  const config::Config& cfg = config::AppConfig;
  if (util::Status valid = config::validate(cfg); !valid) {
    LOG_FATALF("invalid config: %v", valid.error());
  }
  util::Result<std::shared_ptr<const api::ServerSecurity>> security = api::loadServerSecurity(securityFiles(cfg));
  if (!security) LOG_FATALF("invalid config: %v", security.error());
  util::Result<std::string> panelTokenText = loadPanelToken(cfg);
  if (!panelTokenText) LOG_FATALF("invalid config: %v", panelTokenText.error());
  auto panelToken = std::make_shared<PanelToken>(std::move(*panelTokenText));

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

  const tasks::PanelSettings panel{.url = cfg.PanelURL,
                                   .token = panelToken,
                                   .caFile = cfg.PanelCAFile,
                                   .clientCertFile = cfg.PanelClientCertFile,
                                   .clientKeyFile = cfg.PanelClientKeyFile};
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

  const tasks::TaskEnv taskEnv{
      .panel = panel,
      .domainType = cfg.DomainType,
      .migrationGuard = {.stall = std::chrono::seconds(cfg.MigrationStall),
                         .timeoutPerGiB = std::chrono::seconds(cfg.MigrationTimeoutPerGiB)},
  };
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
  util::Result<std::unique_ptr<api::Server>> server = api::Server::start(cfg.Listen, router, {.security = *security});
  if (!server) LOG_FATALF("Ошибка запуска агента: %v", server.error());
  // After the start, so that a failed start still follows its start line.
  warnAboutExposure(cfg, **security);

  // Serving runs on the server's own threads; accept failures are logged
  // there and retried, so serving, once started, ends only with a stop.
  int signal = 0;
  for (;;) {
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGHUP) break;
    reloadOnSighup(cfg, **server, *panelToken);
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
