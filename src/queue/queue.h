// The bounded task queue between the HTTP intake and the worker threads.
//
//   queue::Init(cfg.Workers);                        // once, at start-up, by main
//   queue::RunInBackground([req] { HandleX(req); }); // from any thread
//
// `RunInBackground` puts a task at the tail of the process-wide queue, which
// has room for 100 waiting tasks; while 100 wait, the caller blocks, and
// blocked callers are admitted strictly in the order in which they started
// waiting. Workers, numbered from 1, take tasks from the head and log
// "[worker N] задача начата" / "[worker N] задача завершена" around each one.
// A task that throws is logged and does not end its worker.
//
// A producer can pass a hook that runs at the moment its task takes its place
// (the intake journals the task there), and `stop` ends intake and work for
// a graceful exit: blocked producers are refused, workers take no new task,
// and the caller waits a bounded time for the running ones.
//
// `TaskQueue` is the queue itself; tests build small instances of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/result.h"

namespace queue {

// One unit of work: carries everything it needs, takes and returns nothing.
using TaskFunc = std::function<void()>;

// Runs under the queue's lock when a task takes its place: it must not block
// nor touch the queue.
using AdmitFunc = std::function<void()>;

inline constexpr size_t kCapacity = 100;

class TaskQueue {
 public:
  // Room for `capacity` waiting tasks (at least 1).
  explicit TaskQueue(size_t capacity);
  // Stops the workers once their current task returns and joins them. Only
  // for queues that are not the process-wide one; no producer may still be
  // blocked in push.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends the task; blocks while `capacity` tasks wait. Producers that
  // block are admitted first come, first served. `onAdmit`, when given, runs
  // as the task takes its place. Returns false (and runs nothing) once the
  // queue is stopped: the task was not admitted.
  bool push(TaskFunc task, const AdmitFunc& onAdmit = {});

  // Stops intake and work: blocked and later producers are refused, workers
  // take no new task. Waits until the running tasks have returned or
  // `grace` has passed; returns how many still run. Tasks still waiting stay
  // in the queue, unrun.
  size_t stop(std::chrono::milliseconds grace);

  // Starts `count` workers numbered 1..count on the first call; later calls
  // do nothing. A count of 0 or below starts none. Fails only when the
  // system refuses a thread; the workers started before that keep running.
  [[nodiscard]] util::Status startWorkers(int64_t count);

  size_t capacity() const { return capacity_; }
  // Tasks waiting (not yet taken by a worker).
  size_t waiting() const;
  // Producers blocked in push.
  size_t blockedProducers() const;
  // Workers started, and those running a task right now.
  size_t workers() const { return workerCount_.load(std::memory_order_relaxed); }
  size_t busyWorkers() const { return busy_.load(std::memory_order_relaxed); }
  // True once the queue's lock could be taken: the queue is not stuck. A
  // queue that is stuck does not return from here (the watchdog's check:
  // no answer is the alarm).
  bool responsive() const;
  // Tasks a worker is running now.
  size_t running() const;

 private:
  // A producer blocked in push; its task moves straight into the queue when
  // a worker frees a place.
  struct Waiter {
    TaskFunc* task;
    const AdmitFunc* onAdmit;
    bool admitted = false;
    bool refused = false;
    std::condition_variable cv;
  };

  // The next task, or nothing once the queue is being destroyed.
  std::optional<TaskFunc> pop();
  void workerLoop(int64_t number);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<TaskFunc> tasks_;    // guarded by mu_
  std::deque<Waiter*> waiters_;   // guarded by mu_; oldest first
  bool stopping_ = false;         // guarded by mu_
  bool closed_ = false;           // guarded by mu_; stop() was called
  size_t running_ = 0;            // guarded by mu_
  std::condition_variable idle_;  // running_ fell
  bool started_ = false;          // guarded by mu_
  std::vector<std::thread> workers_;  // written only by startWorkers
  std::atomic<size_t> workerCount_{0};
  std::atomic<size_t> busy_{0};
};

// The process-wide queue with room for kCapacity tasks. It exists for the
// whole life of the process and is never destroyed.
TaskQueue& taskQueue();

// Starts the workers of the process-wide queue; only the first call counts.
// A system that refuses the threads ends the process (start-up failure).
void Init(int64_t workers);

// Queues a task on the process-wide queue; blocks while it is full. False
// once the queue is stopped.
bool RunInBackground(TaskFunc task, const AdmitFunc& onAdmit = {});

}  // namespace queue
