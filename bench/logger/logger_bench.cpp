// Logger throughput against the limit of its design (one write(2) per line to
// the log file and one to standard output), and what a rotation costs the
// thread that logs the line crossing the size limit.
//
//   logger_bench [--benchmark_filter=VsLimit] [--benchmark_repetitions=N]
//
// Standard output is pointed at /dev/null for the whole run; the reports go to
// the standard output the program was started with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "logger/backup_name.h"
#include "logger/logger.h"
#include "logger/rotating_file.h"

namespace {

namespace fs = std::filesystem;

fs::path gDir;  // scratch directory of this run

// A message of the usual shape and length (about 120 bytes with the header).
std::string message(int i) {
  return util::format("[%s] задача принята: type=%q vm_id=%d", "3f1c9a7e-5b2d-4e61-9f0a-72c4d8e1b6a5",
                         "create_vm", i);
}

// The same bytes the logger writes for message(i), header included.
std::string fullLine(int i) { return "2025/03/07 11:05:09 logger_bench.cpp:123: " + message(i) + "\n"; }

void writeAll(int fd, const std::string& s) {
  if (::write(fd, s.data(), s.size()) != ssize_t(s.size())) {
    std::perror("plain write");
    std::abort();
  }
}

// Everything but the writes: clock, header, formatting, locks (no output).
void BM_LoggerFormatOnly(benchmark::State& state) {
  logger::setOutputs({});
  int i = 0;
  for (auto _ : state) LOGF("[%s] задача принята: type=%q vm_id=%d", "3f1c9a7e-5b2d-4e61-9f0a-72c4d8e1b6a5",
                            "create_vm", ++i);
  state.SetItemsProcessed(state.iterations());
  logger::setOutputs({std::make_shared<logger::StdoutOutput>()});
}

// Runs `body` `lines` times on each of `threads` threads, all released at
// once; returns the wall time from the release to the last thread's end.
template <class F>
double runPhase(int threads, int lines, const F& body) {
  std::latch go(1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      go.wait();
      for (int i = 0; i < lines; ++i) body(t, i);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.count_down();
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The logger and the plain loop in alternating rounds of the same size, so
// that both meet the same load on a shared machine. "ratio" is the logger's
// lines per second over the plain loop's (the design's limit). A third round
// builds each line's text as the logger does (same formatting, a fixed
// header) before the two writes: "ratio_same_text" shows what the logger
// costs beyond making the text. Arguments: threads, size limit in MiB. Time
// per iteration is the logger's round.
void BM_LoggerVsLimit(benchmark::State& state) {
  const int threads = int(state.range(0));
  constexpr int kLinesPerThread = 4000;
  auto file = std::make_shared<logger::RotatingFile>(logger::RotatingFile::Options{
      .path = (gDir / "vs/logs/agent.log").string(), .maxSize = uint64_t(state.range(1)) << 20});
  logger::setOutputs({file, std::make_shared<logger::StdoutOutput>()});
  fs::create_directories(gDir / "vs");
  const int fd = ::open((gDir / "vs/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) state.SkipWithError("cannot open the plain file");
  const std::string line = fullLine(4242);

  auto logged = [](int, int i) {
    LOGF("[%s] задача принята: type=%q vm_id=%d", "3f1c9a7e-5b2d-4e61-9f0a-72c4d8e1b6a5", "create_vm", i);
  };
  auto plain = [&](int, int) {
    writeAll(fd, line);
    writeAll(STDOUT_FILENO, line);
  };
  auto formatted = [&](int, int i) {
    const std::string text = "2025/03/07 11:05:09 logger_bench.cpp:123: " +
                             util::format("[%s] задача принята: type=%q vm_id=%d",
                                             "3f1c9a7e-5b2d-4e61-9f0a-72c4d8e1b6a5", "create_vm", i) +
                             "\n";
    writeAll(fd, text);
    writeAll(STDOUT_FILENO, text);
  };
  double loggerSecs = 0, plainSecs = 0, formattedSecs = 0;
  int round = 0;
  for (auto _ : state) {
    // Rotate the order of the three rounds from one iteration to the next.
    double l = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((round + k) % 3) {
        case 0: l = runPhase(threads, kLinesPerThread, logged); break;
        case 1: plainSecs += runPhase(threads, kLinesPerThread, plain); break;
        case 2: formattedSecs += runPhase(threads, kLinesPerThread, formatted); break;
      }
    }
    ++round;
    loggerSecs += l;
    state.SetIterationTime(l);
  }
  const double lines = double(state.iterations()) * threads * kLinesPerThread;
  state.counters["logger_lines_per_s"] = benchmark::Counter(lines / loggerSecs);
  state.counters["limit_lines_per_s"] = benchmark::Counter(lines / plainSecs);
  state.counters["ratio"] = benchmark::Counter(plainSecs / loggerSecs);
  state.counters["ratio_same_text"] = benchmark::Counter(formattedSecs / loggerSecs);

  logger::setOutputs({std::make_shared<logger::StdoutOutput>()});
  file.reset();
  ::close(fd);
  fs::remove_all(gDir / "vs");
}

// A log-like 10 MiB block, the content of a full backup.
std::string fullFileOfLines(size_t size) {
  std::string s;
  s.reserve(size + 256);
  for (int i = 0; s.size() + 256 < size; ++i) s += fullLine(i);
  s.append(size - s.size() - 1, 'x');
  s += '\n';
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The one write that rotates a full 10 MiB file, against the housekeeping
// pass that it starts (compressing that 10 MiB backup). Counters, medians
// over the iterations: "rotating_write_us", the time of that write;
// "housekeeping_ms", how long the pass went on after the write returned;
// "uncompressed_at_return", the share of rotations whose backup was still
// uncompressed when the write returned (1: compression never ran inside it).
void BM_RotatingWrite(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const fs::path dir = gDir / "rotate/logs";
  auto ms = std::make_shared<std::atomic<int64_t>>(1'741'345'509'042);  // 2025-03-07T11:05:09.042Z
  logger::RotatingFile w({.path = (dir / "agent.log").string(),
                          .now = [ms] { return std::chrono::system_clock::time_point(
                                            std::chrono::milliseconds(ms->load())); }});
  const std::string small = fullLine(1);
  const std::string big = fullFileOfLines(logger::kLogMaxSize - small.size());
  if (!w.write(small)) state.SkipWithError("cannot write the log");
  std::vector<double> writeUs, housekeepingMs;
  int64_t uncompressed = 0;
  for (auto _ : state) {
    ms->fetch_add(1000);
    w.write(big);  // exactly full now
    const fs::path backup = dir / logger::backupName("agent.log", std::chrono::system_clock::time_point(
                                                                      std::chrono::milliseconds(ms->load())));
    const auto t0 = Clock::now();
    w.write(small);  // rotates
    const auto t1 = Clock::now();
    if (fs::exists(backup)) ++uncompressed;
    w.waitHousekeepingIdle();  // each rotation's compression ends before the next one
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    writeUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    housekeepingMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["rotating_write_us"] = median(writeUs);
  state.counters["housekeeping_ms"] = median(housekeepingMs);
  state.counters["uncompressed_at_return"] = double(uncompressed) / double(state.iterations());
  fs::remove_all(gDir / "rotate");
}

}  // namespace

BENCHMARK(BM_LoggerFormatOnly);
BENCHMARK(BM_LoggerVsLimit)
    ->ArgsProduct({{1, 4}, {10, 1 << 20}})
    ->ArgNames({"threads", "limit_mib"})
    ->UseManualTime()
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotatingWrite)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/logger-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  gDir = tmpl;

  // Reports to the original standard output; log lines to /dev/null.
  const int report = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report < 0 || devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) {
    std::perror("redirecting standard output");
    return 1;
  }
  ::close(devnull);
  __gnu_cxx::stdio_filebuf<char> buf(report, std::ios::out);
  std::ostream out(&buf);
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&out);
  console.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();

  fs::remove_all(gDir);
  return 0;
}
