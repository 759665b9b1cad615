// Process metrics read from getrusage, getrlimit and /proc, and the build info.
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "util/c_handle.h"

namespace metrics {
namespace {

constexpr double kNaN = NAN;

// The whole of a small /proc file, or "" when it cannot be read.
std::string readSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two first numbers of /proc/self/statm, in pages: total and resident.
bool readStatm(double& sizePages, double& residentPages) {
  const std::string statm = readSmallFile("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return false;
  sizePages = static_cast<double>(size);
  residentPages = static_cast<double>(resident);
  return true;
}

double pageSize() { return static_cast<double>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

double processCpuSeconds() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return kNaN;
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

double processResidentBytes() {
  double size = 0, resident = 0;
  return readStatm(size, resident) ? resident * pageSize() : kNaN;
}

double processVirtualBytes() {
  double size = 0, resident = 0;
  return readStatm(size, resident) ? size * pageSize() : kNaN;
}

double processOpenFds() {
  const util::CHandle<DIR, ::closedir> dir(::opendir("/proc/self/fd"));
  if (!dir) return kNaN;
  double count = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] != '.') ++count;
  }
  // The directory stream held one descriptor of its own while counting.
  return count - 1;
}

double processMaxFds() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return kNaN;
  return rl.rlim_cur == RLIM_INFINITY ? HUGE_VAL : static_cast<double>(rl.rlim_cur);
}

double processStartTimeSeconds() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; the
  // fields are counted after the command name, which ends at the last ')'.
  const std::string stat = readSmallFile("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return kNaN;
  const char* p = stat.c_str() + close + 1;
  unsigned long long startTicks = 0;
  // Fields 3..21 skipped, 22 read.
  if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &startTicks) != 1) {
    return kNaN;
  }
  const std::string procStat = readSmallFile("/proc/stat");
  const size_t at = procStat.find("\nbtime ");
  if (at == std::string::npos) return kNaN;
  unsigned long long bootTime = 0;
  if (std::sscanf(procStat.c_str() + at + 7, "%llu", &bootTime) != 1) return kNaN;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return kNaN;
  return static_cast<double>(bootTime) + static_cast<double>(startTicks) / static_cast<double>(ticks);
}

void RegisterProcessMetrics(Registry& registry) {
  registry.counterCallback("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           processCpuSeconds);
  registry.gaugeCallback("process_resident_memory_bytes", "Resident memory size in bytes.",
                         processResidentBytes);
  registry.gaugeCallback("process_virtual_memory_bytes", "Virtual memory size in bytes.", processVirtualBytes);
  registry.gaugeCallback("process_open_fds", "Number of open file descriptors.", processOpenFds);
  registry.gaugeCallback("process_max_fds", "Maximum number of open file descriptors.", processMaxFds);
  // The start does not change: read it once.
  const double start = processStartTimeSeconds();
  registry.gaugeCallback("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         [start] { return start; });
}

void RegisterBuildInfo(Registry& registry, std::string_view version) {
  registry.gauge("agent_build_info", "The agent's version; the value is always 1.", {"version"})
      .with({version})
      .set(1);
}

}  // namespace metrics
