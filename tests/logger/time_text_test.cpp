// Time texts of the log: line header, the long start-up form, backup stamps.
#include "logger/time_text.h"

#include <gtest/gtest.h>

#include "logger/backup_name.h"
#include "logger/log_files.h"

namespace {

using logtest::ScopedTz;
using logtest::utc;
using namespace std::chrono;

// In the POSIX zone "JST-9", nine hours east of UTC, 20:05:09.999 on 7 March becomes 05:05:09 on 8
// March. The 999 ms are dropped rather than rounded up, and the header keeps a trailing space.
TEST(HeaderTime, LocalDateAndTimeWithoutFraction) {
  ScopedTz tz("JST-9");
  EXPECT_EQ(logger::headerTime(utc(2025, 3, 7, 20, 5, 9, 999)), "2025/03/08 05:05:09 ");
}

// The fraction has its trailing zeros trimmed and is left out when zero: 42817 µs prints as
// .042817, 500 ms as .5 and 100 ns as .0000001. The monotonic part always shows nine digits.
TEST(LongTime, FractionOffsetZoneAndMonotonicSeconds) {
  const auto base = utc(2025, 3, 7, 8, 5, 9);
  struct Case {
    const char* tz;
    system_clock::duration frac;
    nanoseconds mono;
    const char* want;
  };
  // Half-hour zones test the offset's minutes: "NST3:30" lies 3:30 west, so 08:05:09 UTC becomes
  // 04:35:09 with offset -0330, and "IST-5:30" gives 13:35:09 with +0530.
  const Case cases[] = {
      {"MSK-3", microseconds(42817), nanoseconds(1234567),
       "2025-03-07 11:05:09.042817 +0300 MSK m=+0.001234567"},
      {"MSK-3", nanoseconds(0), seconds(3723) + nanoseconds(5),
       "2025-03-07 11:05:09 +0300 MSK m=+3723.000000005"},
      {"MSK-3", nanoseconds(123456789), nanoseconds(0),
       "2025-03-07 11:05:09.123456789 +0300 MSK m=+0.000000000"},
      {"MSK-3", milliseconds(500), nanoseconds(999999999),
       "2025-03-07 11:05:09.5 +0300 MSK m=+0.999999999"},
      {"UTC0", nanoseconds(100), nanoseconds(7), "2025-03-07 08:05:09.0000001 +0000 UTC m=+0.000000007"},
      {"NST3:30", nanoseconds(0), nanoseconds(0),
       "2025-03-07 04:35:09 -0330 NST m=+0.000000000"},
      {"IST-5:30", nanoseconds(0), nanoseconds(0), "2025-03-07 13:35:09 +0530 IST m=+0.000000000"},
  };
  for (const Case& c : cases) {
    // Each case sets its own zone for one loop pass, so every expected text depends only on that
    // row.
    ScopedTz tz(c.tz);
    EXPECT_EQ(logger::longTime(base + c.frac, c.mono), c.want) << c.tz;
  }
}

TEST(BackupTimestamp, UtcWithTruncatedMilliseconds) {
  // The zone is set far from UTC to show that backup stamps ignore the local zone and are always
  // written in UTC.
  ScopedTz tz("JST-9");
  // In the first row, 42 ms plus 999 µs prints as .042, so the sub-millisecond part is cut off,
  // not rounded.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {utc(2025, 3, 7, 11, 5, 9, 42) + microseconds(999), "2025-03-07T11-05-09.042"},
      {utc(2024, 2, 29, 23, 59, 59, 999), "2024-02-29T23-59-59.999"},
      {utc(2025, 1, 1, 0, 0, 0), "2025-01-01T00-00-00.000"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(logger::backupTimestamp(t), want);
    // Parsing a stamp gives back the original time floored to whole milliseconds, so a stamp
    // round-trips to what it showed.
    const auto back = logger::parseBackupTimestamp(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(*back, floor<milliseconds>(t)) << want;
  }
  // The stamp goes between the base name and its extension, joined by a dash: "agent.log" becomes
  // "agent-<stamp>.log".
  EXPECT_EQ(logger::backupName("agent.log", utc(2025, 3, 7, 11, 5, 9, 42)),
            "agent-2025-03-07T11-05-09.042.log");
}

TEST(BackupTimestamp, OnlyExactValidStampsParse) {
  // Each string breaks one rule: the millisecond digit count, the zero padding, a 29 February in
  // the non-leap 2025, a minute or second of 60, a lowercase 't', colons instead of dashes, a sign
  // in the year, or an empty input.
  for (const char* bad : {"2025-03-07T11-05-09.04", "2025-03-07T11-05-09.0420", "2025-3-07T11-05-09.042",
                          "2025-02-29T11-05-09.042", "2025-03-07T11-60-09.042", "2025-03-07T11-05-60.042",
                          "2025-03-07t11-05-09.042", "2025-03-07T11:05:09.042", "+025-03-07T11-05-09.042",
                          ""}) {
    EXPECT_FALSE(logger::parseBackupTimestamp(bad)) << bad;
  }
  // The same 29 February is accepted in the leap year 2024, so the date check depends on the year.
  EXPECT_TRUE(logger::parseBackupTimestamp("2024-02-29T11-05-09.042"));
}

}  // namespace
