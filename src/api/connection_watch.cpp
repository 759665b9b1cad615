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
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::milliseconds(250));
    if (stop_) break;
    const int64_t now = Clock::now().time_since_epoch().count();
    for (auto& [e, owned] : entries_) {
      const int64_t d = e->deadline.load(std::memory_order_relaxed);
      if (d == 0 || d > now || e->shut) continue;
      // Under the lock: closed() cannot run, so the server has not closed
      // the descriptor and its number names this connection.
      ::shutdown(e->fd, SHUT_RDWR);
      e->shut = true;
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
