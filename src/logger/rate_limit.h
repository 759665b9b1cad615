// A cap on how many lines of one kind reach the log per window of time, for
// reports that a client can provoke at will (the HTTP server's own errors).
//
//   logger::RateLimit limit(10, std::chrono::minutes(1));
//   auto d = limit.admit(std::chrono::steady_clock::now());
//   if (d.suppressed) LOGF("http server: %d reports suppressed", d.suppressed);
//   if (d.write) LOGF("http server: %s", text);
//
// The first `perWindow` reports of a window are written; the rest are only
// counted. The count is handed out once, by the first admit() or flush() after
// the window has ended, so a flood costs at most perWindow + 1 lines a window.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace logger {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimit(unsigned perWindow, Clock::duration window) : perWindow_(perWindow), window_(window) {}

  struct Decision {
    bool write = false;       // write this report
    uint64_t suppressed = 0;  // reports dropped in the window that ended; say so first when > 0
  };

  // A report is about to be written at `now`.
  Decision admit(Clock::time_point now);

  // No report: hands out the count of a window that has ended (for a
  // periodic caller, so that the count is written when the flood stops).
  uint64_t flush(Clock::time_point now);

 private:
  // Starts a new window when the current one has ended; returns the count
  // suppressed in the old one. Under mu_.
  uint64_t roll(Clock::time_point now);

  const unsigned perWindow_;
  const Clock::duration window_;
  std::mutex mu_;
  bool started_ = false;            // guarded by mu_
  Clock::time_point windowStart_;   // guarded by mu_
  unsigned written_ = 0;            // guarded by mu_: reports written in this window
  uint64_t suppressed_ = 0;         // guarded by mu_: reports dropped in this window
};

}  // namespace logger
