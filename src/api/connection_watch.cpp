// The thread that enforces connection deadlines.
#include "api/connection_watch.h"

#include <sys/socket.h>

namespace api {

ConnectionWatch::ConnectionWatch(std::function<void()> onTick)
    : onTick_(std::move(onTick)), thread_([this] { run(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

ConnectionWatch::Entry* ConnectionWatch::opened(int fd, Clock::time_point deadline) {
  auto e = std::make_unique<Entry>();
  Entry* raw = e.get();
  e->fd = fd;
  setDeadline(raw, deadline);
  std::lock_guard lock(mu_);
  entries_.emplace(raw, std::move(e));
  return raw;
}

void ConnectionWatch::closed(Entry* e) {
  if (!e) return;
  std::lock_guard lock(mu_);
  entries_.erase(e);
}

void ConnectionWatch::run() {
  std::unique_lock lock(mu_);
  bool behind = false;  // the last look left expired connections for the next
  while (!stop_) {
    cv_.wait_for(lock, behind ? kCatchUpPause : kLookEvery);
    if (stop_) break;
    const int64_t now = Clock::now().time_since_epoch().count();
    // Connections opened together expire together: at most kShutsPerLook at
    // a time, so that hundreds of connection threads do not all wake and end
    // at once and hold up the clients that are being served.
    size_t shut = 0;
    behind = false;
    for (auto& [e, owned] : entries_) {
      const int64_t d = e->deadline.load(std::memory_order_relaxed);
      if (d == 0 || d > now || e->shut) continue;
      if (shut == kShutsPerLook) {
        behind = true;
        break;
      }
      // Under the lock: closed() cannot run, so the server has not closed
      // the descriptor and its number names this connection.
      ::shutdown(e->fd, SHUT_RDWR);
      e->shut = true;
      ++shut;
      shutCount_.fetch_add(1, std::memory_order_relaxed);
    }
    if (onTick_) {
      lock.unlock();
      onTick_();
      lock.lock();
    }
  }
}

}  // namespace api
