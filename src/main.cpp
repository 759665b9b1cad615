// Program entry: wires the subsystems together in the start-up order, handing
// each the settings it needs from the loaded configuration.
#include <malloc.h>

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
#include "tasks/task_env.h"

int main(int argc, char** argv) {
  // Large buffers (upload parts held in memory, archive blocks) come straight
  // from mmap and go back to the system when freed; otherwise glibc keeps them
  // in per-thread arenas and the agent's footprint grows with every upload.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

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
  queue::Init(cfg.Workers);

  const tasks::TaskEnv taskEnv{.panel = {.url = cfg.PanelURL}, .domainType = cfg.DomainType};
  auto router = api::SetupRouter({.tasks = api::defaultTaskHandlers(taskEnv),
                                  .images = std::make_shared<images::ImageStore>(images::StoreSettings{})});

  LOGF("Агент запущен на %s", cfg.Listen);
  util::Status served = api::listenAndServe(cfg.Listen, router);
  if (served) LOG_FATALF("Ошибка запуска агента: %v", "server stopped");
  LOG_FATALF("Ошибка запуска агента: %v", served.error());
}
