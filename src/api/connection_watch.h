// Deadlines on the connections of the HTTP server, for what the server's own
// inactivity time-out cannot catch: a client that sends its request head or
// its body a byte at a time, each byte just before the time-out.
//
//   ConnectionWatch watch([] { /* once a tick */ });
//   ConnectionWatch::Entry* e = watch.opened(fd, now + 10s);  // a connection opens
//   ConnectionWatch::setDeadline(e, {});                     // head is in: none
//   watch.closed(e);                                         // before its fd is closed
//
// A thread of the watch looks at every connection four times a second and
// shuts down the socket of each one whose deadline has passed, at most
// kShutsPerLook at a time (then it looks again after kCatchUpPause) (shutdown(2),
// not close: the server still owns the descriptor and closes it itself,
// which it does only after closed()). Deadlines are atomics, so setting one
// costs a request no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <unordered_map>

namespace api {

class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    int fd = -1;
    std::atomic<int64_t> deadline{0};  // Clock ticks since its epoch; 0: none
    bool shut = false;                 // guarded by the watch's mutex
  };

  // `onTick` runs on the watch's thread after every look (it may log).
  explicit ConnectionWatch(std::function<void()> onTick = {});
  // Stops the thread; every entry must have been closed.
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A connection on `fd` opened; its first deadline.
  Entry* opened(int fd, Clock::time_point deadline);
  // The connection is done with; its descriptor is not shut after this.
  void closed(Entry* e);

  // A new deadline; Clock::time_point{} for none.
  static void setDeadline(Entry* e, Clock::time_point deadline) {
    if (e) e->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Connections shut down so far.
  uint64_t shutCount() const { return shutCount_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{250};
  static constexpr size_t kShutsPerLook = 64;
  static constexpr std::chrono::milliseconds kCatchUpPause{20};

  void run();

  std::function<void()> onTick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                  // guarded by mu_
  std::unordered_map<Entry*, std::unique_ptr<Entry>> entries_;  // guarded by mu_
  std::atomic<uint64_t> shutCount_{0};
  std::thread thread_;
};

}  // namespace api
