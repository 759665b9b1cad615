// The migration guard's watcher thread.
#include "tasks/migration_watch.h"

#include <exception>
#include <optional>
#include <utility>

#include "logger/logger.h"
#include "util/scope_exit.h"
#include "virt/hypervisor.h"

namespace tasks {

namespace {

int64_t wholeSeconds(GuardClock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The figure the guard judges by: the bytes still to send, when the job is a
// running one that has begun to count them (before its first transfer libvirt
// reports no figure, or a total of 0).
std::optional<uint64_t> remainingOf(const virt::JobStats& stats) {
  if (stats.type == 0 || !stats.dataRemaining || stats.dataTotal.value_or(0) == 0) return std::nullopt;
  return stats.dataRemaining;
}

}  // namespace

MigrationWatch::MigrationWatch(const MigrationGuardSettings& settings, std::string hypervisorURI, std::string name)
    : settings_(settings), uri_(std::move(hypervisorURI)), name_(std::move(name)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return ready_; });
}

MigrationWatch::~MigrationWatch() {
  thread_.request_stop();  // wakes the watcher through cv_
  thread_.join();
}

void MigrationWatch::markReady() {
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

void MigrationWatch::run(const std::stop_token& stop) {
  // The constructor waits for this on every way out.
  util::ScopeExit ready([this] { markReady(); });
  try {
    watch(stop);
  } catch (const std::exception& e) {
    LOGF("[migrate_vm] migration guard of VM %s failed: %s", name_, e.what());
  }
}

void MigrationWatch::watch(const std::stop_token& stop) {
  auto conn = virt::HypervisorConnection::open(uri_);
  if (!conn) {
    LOGF("[migrate_vm] migration of VM %s runs unguarded: %v", name_, conn.error());
    return;
  }
  auto dom = conn->lookupByName(name_);
  if (!dom) {
    LOGF("[migrate_vm] migration of VM %s runs unguarded: %v", name_, dom.error());
    return;
  }
  // Released before the connection: `dom` is declared after it.
  const auto memory = dom->maxMemoryKiB();  // unknown: the minimum limit applies
  const uint64_t memoryKiB = memory ? *memory : 0;
  const std::chrono::milliseconds limit = migrationTimeLimit(settings_, memoryKiB);
  MigrationProgress progress(settings_.stall, limit, GuardClock::now());
  markReady();

  bool statsErrorLogged = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // Waits a poll interval, or less when the task stops the watch.
      cv_.wait_for(lock, stop, settings_.poll, [] { return false; });
    }
    if (stop.stop_requested()) return;

    std::optional<uint64_t> remaining;
    if (auto stats = dom->getJobStats(); stats) {
      remaining = remainingOf(*stats);
    } else if (!statsErrorLogged) {
      LOGF("[migrate_vm] cannot read the migration progress of VM %s: %v", name_, stats.error());
      statsErrorLogged = true;
    }
    const GuardClock::time_point now = GuardClock::now();
    const MigrationProgress::Verdict verdict = progress.observe(remaining, now);
    if (verdict == MigrationProgress::Verdict::kGoOn) continue;

    if (verdict == MigrationProgress::Verdict::kTooLong) {
      LOGF("[migrate_vm] aborting the migration of VM %s: still running after %d s, the limit for %d MiB of memory is %d s",
           name_, wholeSeconds(now - progress.start()), memoryKiB / 1024, wholeSeconds(limit));
    } else if (progress.lowest()) {
      LOGF("[migrate_vm] aborting the migration of VM %s: the remaining data has not gone below %d bytes for %d s",
           name_, *progress.lowest(), wholeSeconds(now - progress.lastProgress()));
    } else {
      LOGF("[migrate_vm] aborting the migration of VM %s: no progress reported for %d s", name_,
           wholeSeconds(now - progress.start()));
    }
    if (auto aborted = dom->abortJob(); !aborted) {
      LOGF("[migrate_vm] abort of the migration of VM %s failed: %v", name_, aborted.error());
    }
    return;  // one abort at most
  }
}

}  // namespace tasks
