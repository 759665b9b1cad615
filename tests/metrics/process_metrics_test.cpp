// The process metrics follow what the process does, and the build info line.
#include "metrics/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Read while the test program's globals are made, moments after it started.
const double kSeenAtStart = static_cast<double>(std::time(nullptr));

// The test expects a rise of exactly ten and a return to the old count. Any descriptor opened or
// closed elsewhere in the process during the test would break it.
TEST(ProcessMetrics, OpenFdsCountsDescriptors) {
  const double before = metrics::processOpenFds();
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const double during = metrics::processOpenFds();
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(during - before, 10);
  EXPECT_EQ(metrics::processOpenFds(), before);
}

TEST(ProcessMetrics, ResidentMemoryFollowsTouchedPages) {
  const double before = metrics::processResidentBytes();
  // The block is 64 MiB. memset writes every page, so all of it must become resident, and the
  // check below asks for only 48 MiB to leave slack.
  constexpr size_t kSize = 64 << 20;
  auto block = std::make_unique<char[]>(kSize);
  std::memset(block.get(), 1, kSize);
  const double during = metrics::processResidentBytes();
  EXPECT_GT(during - before, 48.0 * (1 << 20));
  // The virtual size covers at least everything resident, so it must be at least the resident
  // figure just read.
  EXPECT_GE(metrics::processVirtualBytes(), during);
  // The block is read after the measurements, so it is still in use while they are taken.
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(ProcessMetrics, CpuSecondsFollowWork) {
  auto cpuNow = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  };
  const double before = metrics::processCpuSeconds();
  const double start = cpuNow();
  volatile unsigned sink = 0;
  while (cpuNow() - start < 0.2) sink = sink + 1;
  // The bound is 0.19 rather than 0.2, allowing for a coarser clock behind the metric.
  EXPECT_GE(metrics::processCpuSeconds() - before, 0.19);
}

TEST(ProcessMetrics, StartTimeIsWhenThisProgramStarted) {
  const double start = metrics::processStartTimeSeconds();
  // The start time must fall between 10 s before and 1 s after the moment the globals were set up.
  // The extra second covers whole-second rounding.
  EXPECT_LE(start, kSeenAtStart + 1);
  EXPECT_GE(start, kSeenAtStart - 10);
}

TEST(ProcessMetrics, RegisteredUnderTheirUsualNamesWithBuildInfo) {
  metrics::Registry reg;
  metrics::RegisterProcessMetrics(reg);
  metrics::RegisterBuildInfo(reg, "1.2.3");
  const std::string text = reg.render();
  for (const char* line :
       {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_resident_memory_bytes gauge\n",
        "# TYPE process_open_fds gauge\n", "# TYPE process_start_time_seconds gauge\n",
        "# TYPE process_max_fds gauge\n", "# TYPE process_virtual_memory_bytes gauge\n",
        "\nagent_build_info{version=\"1.2.3\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // No "NaN" may appear, meaning every registered callback produced a real number.
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
}

}  // namespace
