// The bounded task queue: order, blocking, producer fairness and the workers.
#include "queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using queue::TaskQueue;

using testsupport::Gate;

// Opens the gates when the test ends, however it ends, so that the queue's
// destructor can join workers that would otherwise wait for ever.
class OpenOnExit {
 public:
  explicit OpenOnExit(std::initializer_list<Gate*> gates) : gates_(gates) {}
  ~OpenOnExit() {
    for (Gate* g : gates_) g->open();
  }

 private:
  std::vector<Gate*> gates_;
};

// Polls until `pred` holds; false after the deadline.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Thread-safe record of what the tasks did, in order.
class Journal {
 public:
  void add(int v) {
    std::lock_guard lock(mu_);
    entries_.push_back(v);
  }
  std::vector<int> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<int> entries_;
};

TEST(TaskQueue, RunsTasksInTheOrderTheyWereQueued) {
  testsupport::LogCapture log;
  Journal ran;
  TaskQueue q(100);
  for (int i = 0; i < 50; ++i) q.push([&ran, i] { ran.add(i); });
  ASSERT_TRUE(q.startWorkers(1).ok());
  ASSERT_TRUE(eventually([&] { return ran.size() == 50; }));
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(ran.entries(), want);
}

TEST(TaskQueue, ProducerBlocksWhileCapacityTasksWaitAndReturnsOnceOneIsTaken) {
  testsupport::LogCapture log;
  Gate first, second;
  TaskQueue q(queue::kCapacity);
  OpenOnExit guard{&first, &second};
  ASSERT_TRUE(q.startWorkers(1).ok());

  std::atomic<bool> firstRunning{false};
  q.push([&] {
    firstRunning = true;
    first.wait();
  });
  ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
  // The only worker is busy; fill every place.
  q.push([&] { second.wait(); });
  for (size_t i = 1; i < queue::kCapacity; ++i) q.push([] {});
  ASSERT_EQ(q.waiting(), queue::kCapacity);

  std::atomic<bool> returned{false};
  std::thread producer([&] {
    q.push([] {});
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return q.blockedProducers() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load()) << "push returned while the queue was full";
  EXPECT_EQ(q.waiting(), queue::kCapacity);

  // The worker finishes the first task and takes the next (which then waits
  // at the second gate): exactly one place frees up and the producer gets it.
  first.open();
  producer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(q.waiting(), queue::kCapacity);
  EXPECT_EQ(q.blockedProducers(), 0u);
}

TEST(TaskQueue, BlockedProducersAreAdmittedInTheOrderTheyStartedWaiting) {
  testsupport::LogCapture log;
  Journal ran;
  constexpr int kBlocked = 40, kLate = 40;
  TaskQueue q(2);
  q.push([] {});
  q.push([] {});

  // Each producer starts only once the previous one is known to be waiting,
  // so the order in which they started waiting is 0, 1, 2, ...
  std::vector<std::thread> producers;
  for (int i = 0; i < kBlocked; ++i) {
    producers.emplace_back([&q, &ran, i] { q.push([&ran, i] { ran.add(i); }); });
    ASSERT_TRUE(eventually([&] { return q.blockedProducers() == static_cast<size_t>(i + 1); }));
  }
  // Late producers race with the admissions; each of them started waiting
  // after every producer above, so none may overtake any of those.
  ASSERT_TRUE(q.startWorkers(1).ok());
  for (int i = 0; i < kLate; ++i) {
    producers.emplace_back([&q, &ran, i] { q.push([&ran, i] { ran.add(kBlocked + i); }); });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(eventually([&] { return ran.size() == kBlocked + kLate; }));

  const std::vector<int> got = ran.entries();
  for (int i = 0; i < kBlocked; ++i) EXPECT_EQ(got[i], i) << "position " << i;
  std::set<int> late(got.begin() + kBlocked, got.end());
  EXPECT_EQ(late.size(), static_cast<size_t>(kLate));
  EXPECT_EQ(*late.begin(), kBlocked);
}

TEST(TaskQueue, ManyProducersAndWorkersRunEveryTaskOnce) {
  testsupport::LogCapture log;
  constexpr int kProducers = 8, kPerProducer = 500;
  std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
  TaskQueue q(3);
  ASSERT_TRUE(q.startWorkers(4).ok());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) q.push([&runs, n = p * kPerProducer + i] { ++runs[n]; });
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(eventually([&] {
    for (auto& r : runs) {
      if (r.load() == 0) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

// Start and end lines of the workers, as (start?, worker number) pairs.
struct WorkerLine {
  bool start;
  int worker;
};

std::vector<WorkerLine> workerLines(const testsupport::LogCapture& log) {
  std::vector<WorkerLine> out;
  for (const std::string& m : log.messages()) {
    int n = 0;
    char rest[64] = {};
    if (std::sscanf(m.c_str(), "[worker %d] %63[^\n]", &n, rest) != 2) continue;
    const std::string r = rest;
    if (r == "задача начата") out.push_back({true, n});
    if (r == "задача завершена") out.push_back({false, n});
  }
  return out;
}

TEST(TaskQueue, ThreeWorkersNumberedFromOneRunThreeTasksAtOnce) {
  testsupport::LogCapture log;
  Gate release;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, finished = 0;  // guarded by mu
  int finishedWhenFourthStarted = -1;
  TaskQueue q(100);
  OpenOnExit guard{&release};
  ASSERT_TRUE(q.startWorkers(3).ok());

  auto blocking = [&] {
    {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
    }
    release.wait();
    std::lock_guard lock(mu);
    ++finished;
  };
  for (int i = 0; i < 3; ++i) q.push(blocking);
  q.push([&] {
    std::lock_guard lock(mu);
    finishedWhenFourthStarted = finished;
    ++running;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 3; }));
    // All three workers are busy: the fourth task must not start.
    EXPECT_FALSE(cv.wait_for(lock, 100ms, [&] { return running == 4; }));
  }
  release.open();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
    EXPECT_GE(finishedWhenFourthStarted, 1);
  }
  ASSERT_TRUE(eventually([&] { return workerLines(log).size() == 8; }));

  // Every start line has its end line with the same number; the numbers are 1..3.
  std::set<int> numbers;
  std::map<int, int> open;
  for (const WorkerLine& l : workerLines(log)) {
    numbers.insert(l.worker);
    if (l.start) {
      EXPECT_EQ(open[l.worker]++, 0) << "worker " << l.worker << " started two tasks at once";
    } else {
      EXPECT_EQ(open[l.worker]--, 1) << "worker " << l.worker << " ended a task it had not started";
    }
  }
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
}

TEST(TaskQueue, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  testsupport::LogCapture log;
  Journal ran;
  TaskQueue q(10);
  q.push([] { throw std::runtime_error("disk full"); });
  q.push([] { throw 42; });
  q.push(queue::TaskFunc());  // empty: calling it throws std::bad_function_call
  q.push([&ran] { ran.add(1); });
  ASSERT_TRUE(q.startWorkers(1).ok());
  ASSERT_TRUE(eventually([&] { return workerLines(log).size() == 8; }));
  EXPECT_EQ(ran.entries(), std::vector<int>{1});
  const std::vector<std::string> want = {
      "[worker 1] задача начата",
      "[worker 1] задача завершилась с ошибкой: disk full",
      "[worker 1] задача завершена",
      "[worker 1] задача начата",
      "[worker 1] задача завершилась с ошибкой: неизвестное исключение",
      "[worker 1] задача завершена",
      "[worker 1] задача начата",
      "[worker 1] задача завершилась с ошибкой: bad_function_call",
      "[worker 1] задача завершена",
      "[worker 1] задача начата",
      "[worker 1] задача завершена",
  };
  EXPECT_EQ(log.messages(), want);
}

TEST(TaskQueue, OnlyTheFirstStartCounts) {
  testsupport::LogCapture log;
  Gate release;
  std::atomic<int> started{0};
  TaskQueue q(10);
  OpenOnExit guard{&release};
  ASSERT_TRUE(q.startWorkers(1).ok());
  ASSERT_TRUE(q.startWorkers(5).ok());
  for (int i = 0; i < 3; ++i) {
    q.push([&] {
      ++started;
      release.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started.load(), 1) << "a second worker was started";
  release.open();
  ASSERT_TRUE(eventually([&] { return workerLines(log).size() == 6; }));
  for (const WorkerLine& l : workerLines(log)) EXPECT_EQ(l.worker, 1);
}

TEST(TaskQueue, NoWorkersForACountBelowOne) {
  testsupport::LogCapture log;
  std::atomic<bool> ran{false};
  TaskQueue q(10);
  ASSERT_TRUE(q.startWorkers(0).ok());
  q.push([&] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(q.waiting(), 1u);
}

// The admission hook runs as each task takes its place: at once while there
// is room, and for blocked producers when a worker frees a place, in their
// order; the hooks' order is the order in which the tasks run.
TEST(TaskQueue, AdmitHooksRunInTheOrderTasksTakeTheirPlaces) {
  testsupport::LogCapture log;
  Gate release;
  std::mutex mu;
  std::vector<int> admitted, ran;
  TaskQueue q(2);
  OpenOnExit guard{&release};
  ASSERT_TRUE(q.startWorkers(1).ok());
  auto push = [&](int n) {
    return q.push(
        [&, n] {
          release.wait();
          std::lock_guard lock(mu);
          ran.push_back(n);
        },
        [&, n] { admitted.push_back(n); });  // under the queue's lock
  };
  ASSERT_TRUE(push(0));
  ASSERT_TRUE(eventually([&] { return q.running() == 1; }));
  ASSERT_TRUE(push(1));
  ASSERT_TRUE(push(2));  // the queue is full now
  std::vector<std::thread> blocked;
  for (int n = 3; n < 6; ++n) {
    blocked.emplace_back([&, n] { EXPECT_TRUE(push(n)); });
    ASSERT_TRUE(eventually([&] { return q.blockedProducers() == static_cast<size_t>(n - 2); }));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2})) << "a blocked producer was admitted early";
  }
  release.open();
  for (auto& t : blocked) t.join();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == 6;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ran, admitted);
}

// stop(): blocked and later producers are refused (their hooks never run),
// waiting tasks stay unrun, and it returns once the running task ends, or
// at the grace with the count of those still running.
TEST(TaskQueue, StopRefusesProducersAndWaitsForRunningTasks) {
  testsupport::LogCapture log;
  Gate release;
  std::atomic<int> ran{0};
  std::atomic<int> hooks{0};
  TaskQueue q(1);
  OpenOnExit guard{&release};
  ASSERT_TRUE(q.startWorkers(1).ok());
  auto task = [&] {
    release.wait();
    ++ran;
  };
  auto hook = [&] { ++hooks; };
  ASSERT_TRUE(q.push(task, hook));
  ASSERT_TRUE(eventually([&] { return q.running() == 1; }));
  ASSERT_TRUE(q.push(task, hook));  // waits in the queue
  std::atomic<int> refused{0};
  std::thread blocked([&] {
    if (!q.push(task, hook)) ++refused;
  });
  ASSERT_TRUE(eventually([&] { return q.blockedProducers() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.stop(200ms), 1u);  // the running task outlives the grace
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  blocked.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_FALSE(q.push(task, hook));
  EXPECT_EQ(hooks.load(), 2);

  std::thread finish([&] {
    std::this_thread::sleep_for(50ms);
    release.open();
  });
  EXPECT_EQ(q.stop(10s), 0u);  // returns as the running task ends
  finish.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 1) << "a waiting task ran after the stop";
  EXPECT_EQ(q.waiting(), 1u);
}

// The process-wide queue and its production entry points. Its workers live
// until the test binary ends, so only this test touches it.
TEST(ProcessQueue, InitOnceAndRunInBackground) {
  testsupport::LogCapture log;
  EXPECT_EQ(queue::taskQueue().capacity(), 100u);
  queue::Init(1);
  queue::Init(4);  // ignored

  Gate release;
  OpenOnExit guard{&release};
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    queue::RunInBackground([&] {
      ++started;
      release.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started.load(), 1) << "the second Init started workers";
  release.open();
  ASSERT_TRUE(eventually([&] { return workerLines(log).size() == 4; }));
  for (const WorkerLine& l : workerLines(log)) EXPECT_EQ(l.worker, 1);
}

}  // namespace
