// Program entry: wires the subsystems together in the start-up order, handing
// each the settings it needs from the loaded configuration, and stops them
// in order on SIGTERM or SIGINT.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/form_reader.h"
#include "api/listen_socket.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/server_security.h"
#include "config/command_line.h"
#include "config/config.h"
#include "config/config_path.h"
#include "images/image_store.h"
#include "images/store_metrics.h"
#include "logger/logger.h"
#include "metrics/process_metrics.h"
#include "metrics/registry.h"
#include "queue/queue.h"
#include "queue/queue_metrics.h"
#include "queue/result_delivery.h"
#include "queue/task_journal.h"
#include "systemd/notifier.h"
#include "systemd/watchdog.h"
#include "tasks/send_task.h"
#include "tasks/task_env.h"
#include "tasks/task_metrics.h"
#include "util/descriptor_limit.h"
#include "util/ip_ranges.h"
#include "util/secret_file.h"
#include "util/shared_value.h"
#include "util/temp_file.h"
#include "virt/library_version.h"

namespace {

using namespace std::chrono_literals;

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

// Descriptors a connection may hold: its socket and the temporary files of up
// to api::kMaxFileParts spilled upload parts.
constexpr uint64_t kDescriptorsPerConnection = 1 + api::kMaxFileParts;
// Descriptors kept for everything else: the listening socket, the log, the
// workers' libvirt and HTTP connections, archive extraction.
constexpr uint64_t kReservedDescriptors = 256;

// The HTTP server's settings. The connection limit stays below what the
// descriptor limit allows: at the descriptor limit the server could only
// accept and drop connections in a busy loop.
api::ServerOptions serverOptions(const config::Config& cfg) {
  api::ServerOptions o;
  const uint64_t nofile = util::raiseDescriptorLimit();
  const uint64_t fit = nofile > kReservedDescriptors ? (nofile - kReservedDescriptors) / kDescriptorsPerConnection : 0;
  uint64_t maxConnections = static_cast<uint64_t>(cfg.MaxConnections);
  if (maxConnections > fit) {
    maxConnections = std::max<uint64_t>(fit, 1);
    LOGF("max_connections %d lowered to %d: the limit on open files is %d (LimitNOFILE)", cfg.MaxConnections,
         maxConnections, nofile);
  }
  o.maxConnections = static_cast<unsigned>(maxConnections);
  o.maxConnectionsPerIP = static_cast<unsigned>(cfg.MaxConnectionsPerIP);
  o.headerTimeoutSeconds = static_cast<unsigned>(cfg.HeaderTimeout);
  o.minBodyRate = static_cast<uint64_t>(cfg.MinBodyRate);
  o.trustedProxies = *util::IpRanges::parse(cfg.TrustedProxies);  // checked by config::validate
  o.uploadMemoryBudget = cfg.UploadMemoryBudget;
  return o;
}

// agent --check-config: the verdict on standard output or standard error;
// no log, no thread, no port.
int checkConfig(const std::string& path) {
  util::Result<config::Config> cfg = config::check(path);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
    return 1;
  }
  // The certificate, key, CA and token files load as they would at start-up.
  util::Status files;
  if (auto sec = api::loadServerSecurity(securityFiles(*cfg)); !sec) files = sec.error();
  if (auto token = loadPanelToken(*cfg); files && !token) files = token.error();
  if (!files) {
    std::fprintf(stderr, "invalid config: %s\n", files.error().text().c_str());
    return 1;
  }
  std::printf("configuration OK\n");
  return 0;
}

// The message of a task that was running when the agent stopped, and of the
// error result that an interrupted create_vm posts.
constexpr const char* kInterrupted = "агент остановлен во время выполнения задачи";

bool postsResult(const queue::TaskRecord& t) { return t.type == "create_vm"; }

// "t-1, t-2, #7": the tasks by task id, or by place in the journal without one.
std::string namesOf(const std::vector<queue::TaskRecord>& tasks) {
  std::string out;
  for (const queue::TaskRecord& t : tasks) {
    if (!out.empty()) out += ", ";
    if (t.taskID.empty()) {
      out += '#';
      out += std::to_string(t.seq);
    } else {
      out += t.taskID;
    }
  }
  return out;
}

// Serves until SIGTERM or SIGINT, then stops gracefully: no new tasks, the
// running ones get cfg.ShutdownGrace, what is still queued stays in the
// journal for the next start. `signals` (SIGHUP, SIGTERM, SIGINT) are blocked
// in every thread and taken here.
[[noreturn]] void serve(const std::string& path, const sigset_t& signals) {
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

  // The notifier outlives every thread: serve() does not return.
  systemd::Notifier notifier;  // silent unless systemd started the agent
  logger::Init();
  notifier.status("starting");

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

  auto registry = std::make_shared<metrics::Registry>();
  metrics::RegisterProcessMetrics(*registry);
  metrics::RegisterBuildInfo(*registry, AGENT_VERSION);
  auto taskMetrics = std::make_shared<tasks::TaskMetrics>(*registry);

  const tasks::PanelSettings panel{.url = cfg.PanelURL,
                                   .token = panelToken,
                                   .caFile = cfg.PanelCAFile,
                                   .clientCertFile = cfg.PanelClientCertFile,
                                   .clientKeyFile = cfg.PanelClientKeyFile};
  auto results = std::make_shared<queue::ResultDelivery>(
      journal, [panel, taskMetrics](const std::string& id, const std::string& status, const std::string& message) {
        const tasks::Sent sent = tasks::sendTask(panel, id, status, message);
        taskMetrics->resultPost(sent == tasks::Sent::kAnswered);
        switch (sent) {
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
  queue::registerMetrics(*registry, queue::taskQueue());

  const tasks::TaskEnv taskEnv{.panel = panel,
                               .domainType = cfg.DomainType,
                               .migrationGuard = {.stall = std::chrono::seconds(cfg.MigrationStall),
                                                  .timeoutPerGiB = std::chrono::seconds(cfg.MigrationTimeoutPerGiB)},
                               .vncListen = cfg.VNCListen,
                               .metrics = taskMetrics};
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

  auto store = std::make_shared<images::ImageStore>(
      images::StoreSettings{.imageMaxBytes = static_cast<uint64_t>(cfg.ImageMaxBytes),
                            .imageMaxEntries = static_cast<uint64_t>(cfg.ImageMaxEntries),
                            .minFree = {.minBytes = static_cast<uint64_t>(cfg.StoreMinFree),
                                        .percent = static_cast<unsigned>(cfg.StoreMinFreePercent)}},
      std::make_shared<images::StoreMetrics>(*registry));
  // What a crash left of uploads: staging directories in the store, archive
  // copies, spilled form parts.
  std::vector<std::string> leftovers = store->removeLeftovers();
  for (std::string& path : util::removeAbandonedFiles(api::spillDir(), api::kSpillPrefix)) {
    leftovers.push_back(std::move(path));
  }
  for (const std::string& path : leftovers) LOGF("удалены остатки прерванной загрузки: %s", path);
  auto router = api::SetupRouter({.tasks = std::move(handlers),
                                  .images = store,
                                  .uploadMaxBytes = static_cast<uint64_t>(cfg.UploadMaxBytes),
                                  .metrics = registry,
                                  .journal = journal});

  // Before the start line: an operator reads "Агент запущен" as the last line
  // before serving (or its failure).
  api::ServerOptions options = serverOptions(cfg);
  LOGF("Агент запущен на %s", cfg.Listen);
  options.security = *security;
  util::Result<std::unique_ptr<api::Server>> server = api::Server::start(cfg.Listen, router, std::move(options));
  if (!server) LOG_FATALF("Ошибка запуска агента: %v", server.error());
  // After the start, so that a failed start still follows its start line.
  warnAboutExposure(cfg, **security);

  // The journal's tasks are queued again and the port is bound.
  notifier.ready("serving on " + cfg.Listen);
  // The probe speaks plain HTTP to the open /ping; over TLS it only checks
  // that the server accepts a connection.
  const std::string probePath = (*security)->tls ? "" : "/ping";
  const api::Server& served = **server;
  const std::unique_ptr<systemd::Watchdog> watchdog = systemd::Watchdog::Start(
      notifier, {{"the HTTP server", [&served, probePath] { return served.answers(probePath, 5s); }},
                 {"the task queue", [] { return queue::taskQueue().responsive(); }}});

  // Serving runs on the server's own threads; accept failures are logged
  // there and retried, so serving, once started, ends only with a stop.
  int signal = 0;
  for (;;) {
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGHUP) break;
    reloadOnSighup(cfg, **server, *panelToken);
  }
  notifier.stopping(signal == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT");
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
  // The done marks of the last tasks are not waited for by their workers.
  if (util::Status synced = journal->flush(); !synced) LOGF("журнал задач: %v", synced.error());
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

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (upload parts held in memory, archive blocks) come straight
  // from mmap and go back to the system when freed; otherwise glibc keeps them
  // in per-thread arenas and the agent's footprint grows with every upload.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // SIGTERM and SIGINT (stop) and SIGHUP (reload) are taken by serve()'s
  // sigwait; blocked here, before any thread starts, so that every thread
  // inherits the mask (child processes get a clean one: util/command.cpp,
  // libvirt's own).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string path = config::getConfigPath(args, [](const char* name) { return std::getenv(name); });

  switch (config::commandOf(args)) {
    case config::Command::kHelp:
      std::fwrite(config::usage().data(), 1, config::usage().size(), stdout);
      return 0;
    case config::Command::kVersion:
      std::printf("agent %s\nlibvirt %s\n", AGENT_VERSION, virt::libraryVersion().c_str());
      return 0;
    case config::Command::kCheckConfig:
      return checkConfig(path);
    case config::Command::kServe:
      serve(path, signals);
  }
}
