// When a running live migration should be given up: the guard's decision,
// as a function of the progress samples it is fed and the time they were
// taken.
//
//   tasks::MigrationProgress progress(settings.stall,
//                                     tasks::migrationTimeLimit(settings, memoryKiB), start);
//   switch (progress.observe(stats.dataRemaining, now)) {
//     case tasks::MigrationProgress::Verdict::kGoOn:    ...  // sample again later
//     case tasks::MigrationProgress::Verdict::kStalled: ...  // no progress for `stall`
//     case tasks::MigrationProgress::Verdict::kTooLong: ...  // past the whole limit
//   }
//
// A migration makes progress when the data it still has to send goes below
// the lowest figure seen so far. The figure rises again whenever a copy pass
// ends and the pages the guest wrote meanwhile are counted anew; a guest that
// writes faster than the link carries never gets below its earlier lows, and
// that is the migration that never ends. Nothing here reads a clock or calls
// libvirt.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tasks {

using GuardClock = std::chrono::steady_clock;

struct MigrationGuardSettings {
  // "migration_stall": how long the remaining data may stay above its lowest
  // figure (and how long a migration may report no figure at all).
  std::chrono::milliseconds stall = std::chrono::seconds(150);
  // "migration_timeout_per_gib": the whole migration's limit per GiB of
  // guest memory, never below minimumTimeout.
  std::chrono::milliseconds timeoutPerGiB = std::chrono::seconds(800);
  std::chrono::milliseconds minimumTimeout = std::chrono::seconds(300);
  // How often the watcher samples the job statistics.
  std::chrono::milliseconds poll = std::chrono::seconds(1);
};

// The limit of a whole migration of a guest with `memoryKiB` of memory:
// timeoutPerGiB for each GiB (fractions count), at least minimumTimeout
// (also for an unknown size, 0). Saturates at about a century instead of
// overflowing.
std::chrono::milliseconds migrationTimeLimit(const MigrationGuardSettings& s, uint64_t memoryKiB);

class MigrationProgress {
 public:
  enum class Verdict { kGoOn, kStalled, kTooLong };

  // `start`: when the migration began; the stall clock runs from there until
  // the first figure arrives.
  MigrationProgress(std::chrono::milliseconds stall, std::chrono::milliseconds limit, GuardClock::time_point start);

  // One sample taken at `now`: the bytes still to send, or nothing when the
  // job reports no figure. Past the limit the verdict is kTooLong, even while
  // the migration progresses; otherwise kStalled once `stall` has passed
  // since the last new low (or since `start`, before any figure).
  Verdict observe(std::optional<uint64_t> dataRemaining, GuardClock::time_point now);

  // The lowest figure so far, and when it was seen (`start` before any).
  std::optional<uint64_t> lowest() const { return lowest_; }
  GuardClock::time_point lastProgress() const { return lastProgress_; }
  GuardClock::time_point start() const { return start_; }

 private:
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds limit_;
  GuardClock::time_point start_;
  GuardClock::time_point lastProgress_;
  std::optional<uint64_t> lowest_;
};

}  // namespace tasks
