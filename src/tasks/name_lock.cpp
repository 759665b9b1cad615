// The per-name locks of the create_vm task.
#include "tasks/name_lock.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace tasks {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string, std::less<>> held;  // guarded by mu: names whose lock is taken
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

NameLock::NameLock(std::string name) : name_(std::move(name)) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.released.wait(lock, [&] { return !r.held.contains(name_); });
  r.held.insert(name_);
}

NameLock::~NameLock() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.held.erase(name_);
  }
  r.released.notify_all();
}

}  // namespace tasks
