// What every process exposes about itself: its resources and its build.
//
//   metrics::RegisterProcessMetrics(registry);       // read from /proc when rendered
//   metrics::RegisterBuildInfo(registry, "0.1.0");   // agent_build_info{version="0.1.0"} 1
//
// The process metrics follow the names every Prometheus client uses:
// process_cpu_seconds_total (user and system time), process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds (Unix time). A value that cannot be read
// renders as NaN rather than failing the scrape.
#pragma once

#include <string_view>

#include "metrics/registry.h"

namespace metrics {

void RegisterProcessMetrics(Registry& registry);
void RegisterBuildInfo(Registry& registry, std::string_view version);

// The readings behind the process metrics, for this process; NaN when the
// system does not tell.
double processCpuSeconds();
double processResidentBytes();
double processVirtualBytes();
double processOpenFds();
double processMaxFds();
double processStartTimeSeconds();

}  // namespace metrics
