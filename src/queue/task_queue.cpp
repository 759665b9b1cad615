// TaskQueue: a bounded FIFO of tasks with first-come, first-served producers
// and a fixed set of worker threads.
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <typeinfo>

#include "logger/logger.h"
#include "queue/queue.h"

namespace queue {

TaskQueue::TaskQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  for (auto& w : workers_) w.join();
}

bool TaskQueue::push(TaskFunc task, const AdmitFunc& onAdmit) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Nobody is ahead of us and there is room: take the place at once.
  if (waiters_.empty() && tasks_.size() < capacity_) {
    if (onAdmit) onAdmit();
    tasks_.push_back(std::move(task));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }
  // Otherwise queue up behind the producers already waiting. A worker that
  // frees a place moves the oldest waiter's task in and wakes it, so places
  // go out strictly in arrival order; a later producer can never overtake.
  Waiter me{&task, &onAdmit};
  waiters_.push_back(&me);
  me.cv.wait(lock, [&] { return me.admitted || me.refused; });
  return me.admitted;
}

size_t TaskQueue::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) {
    w->refused = true;
    w->cv.notify_one();  // under the lock, as in pop()
  }
  waiters_.clear();
  idle_.wait_for(lock, grace, [&] { return running_ == 0; });
  return running_;
}

size_t TaskQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::optional<TaskFunc> TaskQueue::pop() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return stopping_ || (!closed_ && !tasks_.empty()); });
  if (stopping_) return std::nullopt;
  std::optional<TaskFunc> task(std::move(tasks_.front()));
  tasks_.pop_front();
  ++running_;
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    if (*w->onAdmit) (*w->onAdmit)();
    tasks_.push_back(std::move(*w->task));
    w->admitted = true;
    // Notify under the lock: the waiter owns the condition variable and may
    // return (destroying it) as soon as it sees `admitted` after we unlock.
    w->cv.notify_one();
  }
  return task;
}

size_t TaskQueue::waiting() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

size_t TaskQueue::blockedProducers() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool TaskQueue::responsive() const {
  std::lock_guard lock(mu_);
  return true;
}

util::Status TaskQueue::startWorkers(int64_t count) {
  {
    std::lock_guard lock(mu_);
    if (started_) return util::Status();
    started_ = true;
  }
  for (int64_t n = 1; n <= count; ++n) {
    try {
      workers_.emplace_back([this, n] { workerLoop(n); });
      workerCount_.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::system_error& e) {
      return util::Error("cannot start worker " + std::to_string(n) + ": " + e.code().message());
    }
  }
  return util::Status();
}

namespace {

// What a task threw, as text for the log.
std::string describeException(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестное исключение";
  }
}

}  // namespace

void TaskQueue::workerLoop(int64_t number) {
  for (;;) {
    std::optional<TaskFunc> task = pop();
    if (!task) return;
    LOGF("[worker %d] задача начата", number);
    busy_.fetch_add(1, std::memory_order_relaxed);
    try {
      (*task)();
    } catch (...) {
      // The worker outlives any task: report the fault and carry on. The end
      // line follows as for every task, so each start line has its end line.
      LOGF("[worker %d] задача завершилась с ошибкой: %s", number,
           describeException(std::current_exception()));
    }
    task.reset();  // release what the task captured before reporting it done
    busy_.fetch_sub(1, std::memory_order_relaxed);
    LOGF("[worker %d] задача завершена", number);
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace queue
