// Program entry: wires the subsystems together in the start-up order, handing
// each the settings it needs from the loaded configuration.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/form_reader.h"
#include "api/routes.h"
#include "api/server.h"
#include "config/config.h"
#include "config/config_path.h"
#include "images/image_store.h"
#include "logger/logger.h"
#include "queue/queue.h"
#include "tasks/task_env.h"
#include "util/descriptor_limit.h"
#include "util/ip_ranges.h"

namespace {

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

}  // namespace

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

  // Before the start line: an operator reads "Агент запущен" as the last line
  // before serving (or its failure).
  api::ServerOptions options = serverOptions(cfg);
  LOGF("Агент запущен на %s", cfg.Listen);
  util::Status served = api::listenAndServe(cfg.Listen, router, std::move(options));
  if (served) LOG_FATALF("Ошибка запуска агента: %v", "server stopped");
  LOG_FATALF("Ошибка запуска агента: %v", served.error());
}
