// Per-window cap on reports.
#include "logger/rate_limit.h"

namespace logger {

uint64_t RateLimit::roll(Clock::time_point now) {
  if (started_ && now - windowStart_ < window_) return 0;
  const uint64_t dropped = suppressed_;
  started_ = true;
  windowStart_ = now;
  written_ = 0;
  suppressed_ = 0;
  return dropped;
}

RateLimit::Decision RateLimit::admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Decision d;
  d.suppressed = roll(now);
  if (written_ < perWindow_) {
    ++written_;
    d.write = true;
  } else {
    ++suppressed_;
  }
  return d;
}

uint64_t RateLimit::flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (suppressed_ == 0) return 0;  // nothing to say: the window may run on
  return roll(now);
}

}  // namespace logger
