// The queue's gauges follow a queue that fills up, blocks and drains.
#include "queue/queue_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Polls the predicate every millisecond. It returns false only once the deadline has passed with
// the predicate still false.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The line must be bounded by newlines on both sides, so "agent_queue_capacity 2" cannot match a
// longer value such as 20, or a longer metric name.
bool has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST(QueueMetrics, GaugesFollowTheQueue) {
  testsupport::LogCapture log;
  metrics::Registry reg;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
  // Every held task blocks its worker until open is set. This lets the test freeze the queue in a
  // known state.
  auto held = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  };
  std::thread producer;
  {
    queue::TaskQueue q(2);
    queue::registerMetrics(reg, q);
    ASSERT_TRUE(has(reg.render(), "agent_queue_capacity 2"));
    ASSERT_TRUE(q.startWorkers(1).ok());
    // With capacity 2 and one worker: the first task runs and holds the worker, the next two fill
    // both places, and a fourth push must block.
    q.push(held);  // taken by the worker, which then waits
    ASSERT_TRUE(eventually([&] { return q.busyWorkers() == 1; }));
    q.push(held);
    q.push(held);  // the queue is full now
    producer = std::thread([&] { q.push(held); });
    // The gauges are only read once the producer is seen as blocked, so the render reflects the
    // full state.
    ASSERT_TRUE(eventually([&] { return q.blockedProducers() == 1; }));

    const std::string full = reg.render();
    for (const char* line : {"agent_queue_tasks_waiting 2", "agent_queue_capacity 2", "agent_queue_blocked_producers 1",
                             "agent_workers 1", "agent_workers_busy 1"}) {
      EXPECT_TRUE(has(full, line)) << line << "\n" << full;
    }
    EXPECT_TRUE(q.responsive());

    {
      // open is set under mu so that a held task testing its predicate cannot miss it. notify_all
      // then releases the running task and every later one.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    producer.join();
    // Once drained, the waiting and busy gauges must fall back to zero, and the producer's push
    // has already returned.
    ASSERT_TRUE(eventually([&] { return q.waiting() == 0 && q.busyWorkers() == 0; }));
    const std::string drained = reg.render();
    for (const char* line : {"agent_queue_tasks_waiting 0", "agent_queue_blocked_producers 0", "agent_workers_busy 0"}) {
      EXPECT_TRUE(has(drained, line)) << line << "\n" << drained;
    }
  }
}

}  // namespace
