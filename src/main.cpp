// Program entry: wires the subsystems together in the start-up order, handing
// each the settings it needs from the loaded configuration.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "api/server.h"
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
#include "systemd/notifier.h"
#include "systemd/watchdog.h"
#include "tasks/task_env.h"
#include "tasks/task_metrics.h"
#include "virt/library_version.h"

namespace {

using namespace std::chrono_literals;

// agent --check-config: the verdict on standard output or standard error;
// no log, no thread, no port.
int checkConfig(const std::string& path) {
  util::Result<config::Config> cfg = config::check(path);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
    return 1;
  }
  std::printf("configuration OK\n");
  return 0;
}

// SIGTERM and SIGINT go to one thread of their own: it tells systemd that
// the agent is stopping (STOPPING=1), then lets the signal end the process
// as it always did. Called before any other thread starts, so that every
// thread inherits the blocked signals; child processes get a clean mask
// (util/command.cpp, libvirt's own).
void announceStopOnSignal(systemd::Notifier& notifier) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::thread([&notifier, stop] {
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    notifier.stopping(sig == SIGTERM ? "stopping on SIGTERM" : "stopping on SIGINT");
    // Once the task journal exists, the graceful stop belongs here.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
}

[[noreturn]] void serve(const std::string& path) {
  // Failures up to here go to standard error with the initial header; no log
  // file is opened, no thread started, no port bound.
  config::Load(path);
  const config::Config& cfg = config::AppConfig;
  if (util::Status valid = config::validate(cfg); !valid) {
    LOG_FATALF("invalid config: %v", valid.error());
  }

  // The notifier outlives every thread: serve() does not return.
  systemd::Notifier notifier;  // silent unless systemd started the agent
  announceStopOnSignal(notifier);
  logger::Init();
  notifier.status("starting");
  queue::Init(cfg.Workers);

  auto registry = std::make_shared<metrics::Registry>();
  metrics::RegisterProcessMetrics(*registry);
  metrics::RegisterBuildInfo(*registry, AGENT_VERSION);
  queue::registerMetrics(*registry, queue::taskQueue());

  const tasks::TaskEnv taskEnv{.panel = {.url = cfg.PanelURL},
                               .domainType = cfg.DomainType,
                               .vncListen = cfg.VNCListen,
                               .metrics = std::make_shared<tasks::TaskMetrics>(*registry)};
  auto images = std::make_shared<images::ImageStore>(images::StoreSettings{},
                                                     std::make_shared<images::StoreMetrics>(*registry));
  auto router = api::SetupRouter(
      {.tasks = api::defaultTaskHandlers(taskEnv), .images = std::move(images), .metrics = registry});

  LOGF("Агент запущен на %s", cfg.Listen);
  // Once a task journal exists, its replay runs before this point: READY=1
  // comes after it, when the port is bound.
  std::unique_ptr<systemd::Watchdog> watchdog;
  util::Status served = api::listenAndServe(cfg.Listen, router, [&](const api::Server& server) {
    notifier.ready("serving on " + cfg.Listen);
    // listenAndServe never returns once serving, so `server` outlives the
    // watchdog's checks.
    watchdog = systemd::Watchdog::Start(
        notifier, {{"the HTTP server", [&server] { return server.answers("/ping", 5s); }},
                   {"the task queue", [] { return queue::taskQueue().responsive(); }}});
  });
  if (served) LOG_FATALF("Ошибка запуска агента: %v", "server stopped");
  LOG_FATALF("Ошибка запуска агента: %v", served.error());
}

}  // namespace

int main(int argc, char** argv) {
  // Large buffers (upload parts held in memory, archive blocks) come straight
  // from mmap and go back to the system when freed; otherwise glibc keeps them
  // in per-thread arenas and the agent's footprint grows with every upload.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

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
      serve(path);
  }
}
