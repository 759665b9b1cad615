// The migration guard's decision as a function of its samples and their
// times, and the whole-migration limit as a function of the guest's memory.
#include "tasks/migration_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tasks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = MigrationProgress::Verdict;

constexpr auto kNone = std::nullopt;

// Turns a verdict into words for the failure messages below; "?" is returned only for a value that
// none of the three cases names.
const char* name(Verdict v) {
  switch (v) {
    case Verdict::kGoOn:
      return "go on";
    case Verdict::kStalled:
      return "stalled";
    case Verdict::kTooLong:
      return "too long";
  }
  return "?";
}

// Each case feeds its samples, in order, to a fresh MigrationProgress and checks the verdict after
// each one. Take the new-pass case with a 10 s stall: the low of 50 is set at 2 s, and 400, 300
// and 200 are not below it. At 12 s the 60 is still above it and comes ten seconds after the last
// new low, so the verdict is stalled.
TEST(MigrationProgressTest, VerdictAfterEachSample) {
  struct Sample {
    int atSecond;  // after the start
    std::optional<uint64_t> remaining;
    Verdict want;
  };
  struct Case {
    const char* what;
    int stallSeconds;
    int limitSeconds;
    std::vector<Sample> samples;
  };
  const Verdict go = Verdict::kGoOn, stalled = Verdict::kStalled, tooLong = Verdict::kTooLong;
  // The cases fix the boundaries: a stall is declared once the time since the last new low reaches
  // the stall period, so 100 first seen at 1 s stalls at 11 s, not at 10 s. When both limits are
  // reached at once, the whole limit is the one named.
  const Case cases[] = {
      {"a new low within every stall period", 10, 1000,
       {{1, 100, go}, {5, 90, go}, {14, 80, go}, {23, 70, go}, {32, 69, go}}},
      {"a figure that stays put stalls a stall period after it was first seen", 10, 1000,
       {{1, 100, go}, {5, 100, go}, {10, 100, go}, {11, 100, stalled}}},
      {"a new pass rises above the low and stalls until it gets below it", 10, 1000,
       {{1, 100, go}, {2, 50, go}, {3, 400, go}, {8, 300, go}, {11, 200, go}, {12, 60, stalled}}},
      {"a new low just in time starts the stall period again", 10, 1000,
       {{2, 50, go}, {11, 49, go}, {14, 400, go}, {20, 100, go}, {21, 100, stalled}}},
      {"equal to the low is no progress", 10, 1000, {{0, 50, go}, {9, 50, go}, {10, 50, stalled}}},
      {"no figure at all counts from the start", 10, 1000, {{3, kNone, go}, {9, kNone, go}, {10, kNone, stalled}}},
      {"the first figure is progress; a later gap is not", 10, 1000,
       {{9, kNone, go}, {9, 500, go}, {18, kNone, go}, {19, kNone, stalled}}},
      {"stuck at nothing left (the switch-over hangs)", 10, 1000, {{1, 0, go}, {10, 0, go}, {11, 0, stalled}}},
      {"the whole limit ends even a migration that progresses", 10, 30,
       {{10, 90, go}, {20, 80, go}, {29, 70, go}, {30, 60, tooLong}}},
      {"past both limits the whole limit is named", 10, 20, {{5, 100, go}, {20, 100, tooLong}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The start is an arbitrary fixed point on the guard's clock; every sample time is an offset
    // in seconds from it.
    const GuardClock::time_point start{seconds(1000)};
    MigrationProgress progress(seconds(c.stallSeconds), seconds(c.limitSeconds), start);
    for (const Sample& s : c.samples) {
      const Verdict got = progress.observe(s.remaining, start + seconds(s.atSecond));
      EXPECT_EQ(got, s.want) << "at " << s.atSecond << " s: " << name(got) << ", want " << name(s.want);
    }
  }
}

// Before any figure the low is empty and the last progress is the start. A missing figure leaves
// the low empty. A 900 after 300 moves neither the low nor the time it was seen, which stays at 3
// s.
TEST(MigrationProgressTest, RemembersTheLowAndWhenItWasSeen) {
  const GuardClock::time_point start{seconds(50)};
  MigrationProgress progress(seconds(10), seconds(100), start);
  EXPECT_EQ(progress.lowest(), kNone);
  EXPECT_EQ(progress.lastProgress(), start);
  progress.observe(kNone, start + seconds(1));
  EXPECT_EQ(progress.lowest(), kNone);
  progress.observe(700, start + seconds(2));
  progress.observe(300, start + seconds(3));
  progress.observe(900, start + seconds(4));
  EXPECT_EQ(progress.lowest(), 300u);
  EXPECT_EQ(progress.lastProgress(), start + seconds(3));
  EXPECT_EQ(progress.start(), start);
}

// With the defaults the cases imply 800 s per GiB and a 300 s floor: 512 MiB gives 400 s and 384
// MiB gives exactly 300 s. 128 MiB, or an unknown size of 0, falls to the floor.
TEST(MigrationTimeLimitTest, PerGiBOfMemoryNeverBelowTheMinimum) {
  struct Case {
    uint64_t memoryKiB;
    MigrationGuardSettings settings;
    milliseconds want;
  };
  const MigrationGuardSettings defaults;
  const MigrationGuardSettings tenPerGiB{.timeoutPerGiB = seconds(10), .minimumTimeout = seconds(1)};
  // Memory is given in KiB, so these are the KiB counts of one MiB and one GiB.
  constexpr uint64_t MiB = 1024, GiB = 1024 * 1024;
  // The cap that both overflowing cases expect, 100 years of 365 days, in place of a wrapped-round
  // small value.
  const milliseconds century = std::chrono::hours(24 * 365 * 100);
  const Case cases[] = {
      {0, defaults, seconds(300)},  // size unknown
      {128 * MiB, defaults, seconds(300)},
      {384 * MiB, defaults, seconds(300)},  // exactly 800 s * 3/8
      {512 * MiB, defaults, seconds(400)},
      {GiB, defaults, seconds(800)},
      {GiB + 512 * MiB, defaults, seconds(1200)},
      {64 * GiB, defaults, seconds(51200)},
      {512 * MiB, tenPerGiB, seconds(5)},
      {1, tenPerGiB, seconds(1)},
      {UINT64_MAX, defaults, century},  // saturates instead of wrapping round
      {UINT64_MAX / 800, {.timeoutPerGiB = seconds(86400)}, century},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(migrationTimeLimit(c.settings, c.memoryKiB).count(), c.want.count()) << c.memoryKiB << " KiB";
  }
}

}  // namespace
}  // namespace tasks
