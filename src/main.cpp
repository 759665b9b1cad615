// Program entry: wires the subsystems together in the start-up order.
#include <malloc.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/router.h"
#include "api/server.h"
#include "config/config.h"
#include "config/config_path.h"
#include "logger/logger.h"
#include "queue/queue.h"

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
  if (util::Status valid = config::validate(config::AppConfig); !valid) {
    LOG_FATALF("invalid config: %v", valid.error());
  }

  logger::Init();
  queue::Init(config::AppConfig.Workers);
  auto router = api::SetupRouter();

  const std::string& listen = config::AppConfig.Listen;
  LOGF("Агент запущен на %s", listen);
  util::Status served = api::ListenAndServe(listen, router);
  if (served) LOG_FATALF("Ошибка запуска агента: %v", "server stopped");
  LOG_FATALF("Ошибка запуска агента: %v", served.error());
}
