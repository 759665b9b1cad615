// The migration guard's decision: progress, stall and the whole-time limit.
#include "tasks/migration_guard.h"

#include <algorithm>

namespace tasks {

namespace {

constexpr uint64_t kKiBPerGiB = 1024 * 1024;
// Far beyond any migration, and still representable in steady_clock's
// nanoseconds when added to a time point.
constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);

}  // namespace

std::chrono::milliseconds migrationTimeLimit(const MigrationGuardSettings& s, uint64_t memoryKiB) {
  const uint64_t perGiB = static_cast<uint64_t>(std::max<int64_t>(s.timeoutPerGiB.count(), 0));
  const uint64_t longest = static_cast<uint64_t>(kLongest.count());
  // Whole GiB and the rest apart, so that neither product can overflow
  // before it is compared with the ceiling.
  const uint64_t wholeGiB = memoryKiB / kKiBPerGiB;
  const uint64_t restKiB = memoryKiB % kKiBPerGiB;
  uint64_t ms = longest;
  if (perGiB == 0 || wholeGiB <= longest / perGiB) {
    ms = std::min(longest, wholeGiB * perGiB + restKiB * perGiB / kKiBPerGiB);
  }
  return std::clamp(std::chrono::milliseconds(static_cast<int64_t>(ms)), std::min(s.minimumTimeout, kLongest), kLongest);
}

MigrationProgress::MigrationProgress(std::chrono::milliseconds stall, std::chrono::milliseconds limit,
                                     GuardClock::time_point start)
    : stall_(std::min(stall, kLongest)), limit_(std::min(limit, kLongest)), start_(start), lastProgress_(start) {}

MigrationProgress::Verdict MigrationProgress::observe(std::optional<uint64_t> dataRemaining,
                                                      GuardClock::time_point now) {
  if (dataRemaining && (!lowest_ || *dataRemaining < *lowest_)) {
    lowest_ = dataRemaining;
    lastProgress_ = now;
  }
  if (now - start_ >= limit_) return Verdict::kTooLong;
  if (now - lastProgress_ >= stall_) return Verdict::kStalled;
  return Verdict::kGoOn;
}

}  // namespace tasks
