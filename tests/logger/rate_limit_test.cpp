// The per-window cap on reports a client can provoke.
#include "logger/rate_limit.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using logger::RateLimit;

TEST(RateLimit, TenAWindowThenOneCountOfTheRest) {
  RateLimit limit(10, 60s);
  const auto t0 = RateLimit::Clock::time_point() + 1000s;
  int written = 0;
  for (int i = 0; i < 10'000; ++i) {
    const auto d = limit.admit(t0 + std::chrono::milliseconds(i));  // all within 10 s
    written += d.write;
    EXPECT_EQ(d.suppressed, 0u);
  }
  EXPECT_EQ(written, 10);
  EXPECT_EQ(limit.flush(t0 + 59s), 0u) << "the window has not ended";

  // The first report of the next window carries the count and is written.
  const auto d = limit.admit(t0 + 61s);
  EXPECT_TRUE(d.write);
  EXPECT_EQ(d.suppressed, 9'990u);
  // The count is handed out once.
  EXPECT_EQ(limit.admit(t0 + 62s).suppressed, 0u);
}

TEST(RateLimit, FlushReportsTheCountWhenTheFloodStops) {
  RateLimit limit(2, 10s);
  const auto t0 = RateLimit::Clock::time_point() + 1000s;
  for (int i = 0; i < 5; ++i) limit.admit(t0);
  EXPECT_EQ(limit.flush(t0 + 9s), 0u);
  EXPECT_EQ(limit.flush(t0 + 10s), 3u);
  EXPECT_EQ(limit.flush(t0 + 30s), 0u);
  // A quiet limiter says nothing and lets the next reports through.
  EXPECT_TRUE(limit.admit(t0 + 31s).write);
  EXPECT_TRUE(limit.admit(t0 + 31s).write);
  EXPECT_FALSE(limit.admit(t0 + 31s).write);
}

}  // namespace
