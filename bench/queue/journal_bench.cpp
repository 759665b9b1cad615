// The task journal's append path: durable appends per second from 1, 8 and
// 50 threads (group commit), against the naive design's ceiling on the same
// disk, one write(2) + fdatasync(2) per task.
//
//   journal_bench [--benchmark_repetitions=N]
//
// Scratch files go to $TMPDIR (default /var/tmp: a real disk, not tmpfs, so
// that the syncs cost what they cost) and are removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "queue/task_journal.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/var/tmp") + "/journal-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    return fs::path(tmpl);
  }();
  return dir;
}

// A create_vm body of the usual size.
const std::string kBody =
    R"({"task_id":"3f1c9a7e-5b2d-4e61-9f0a-72c4d8e1b6a5","type":"create_vm","vm_id":7,"payload":{"name":"vm7",)"
    R"("cpu":2,"cpu_weight":1024,"ram":2048,"disk_path":"/var/lib/libvirt/images/vm7.qcow2","os_id":"debian12",)"
    R"("ip":"10.0.0.15","net_interface":"br0","net_rx_limit":1000,"net_tx_limit":1000}})";

std::unique_ptr<queue::TaskJournal> gJournal;
queue::TaskJournal::Stats gBefore;

void BM_JournalAppend(benchmark::State& state) {
  if (state.thread_index() == 0) {
    fs::remove_all(scratch() / "state");
    auto j = queue::TaskJournal::open({.dir = (scratch() / "state").string()});
    if (!j) {
      state.SkipWithError(j.error().text().c_str());
      return;
    }
    gJournal = std::move(*j);
    gBefore = gJournal->stats();
  }
  int i = 0;
  std::string prefix = std::to_string(state.thread_index());
  prefix.insert(0, "b").append("-");
  for (auto _ : state) {
    auto seq = gJournal->append({prefix + std::to_string(++i), "create_vm", kBody});
    if (!seq) state.SkipWithError(seq.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto after = gJournal->stats();
    const double txns = double(after.transactions - gBefore.transactions);
    if (txns > 0) state.counters["writes_per_txn"] = double(after.writes - gBefore.writes) / txns;
    gJournal.reset();
  }
}
BENCHMARK(BM_JournalAppend)->Threads(1)->Threads(8)->Threads(50)->UseRealTime()->MinTime(3.0);

// The naive design: each task its own write and sync.
void BM_WriteAndFdatasync(benchmark::State& state) {
  const fs::path path = scratch() / "plain.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, kBody.data(), kBody.size()) != ssize_t(kBody.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAndFdatasync)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
