// Per-name locks: the same name waits, different names do not.
#include "tasks/name_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tasks {
namespace {

using namespace std::chrono_literals;

// The 200 ms wait only shows that the second thread has not entered while vm1 is held; once first
// leaves its scope, the waiter must get in within 10 s.
TEST(NameLock, SameNameWaitsForRelease) {
  std::atomic<bool> secondIn{false};
  std::future<void> second;
  {
    NameLock first("vm1");
    second = std::async(std::launch::async, [&] {
      NameLock again("vm1");
      secondIn = true;
    });
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(secondIn);
  }
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(secondIn);
}

TEST(NameLock, OtherNamesDoNotWait) {
  NameLock a("vm-a");
  auto other = std::async(std::launch::async, [] { NameLock b("vm-b"); });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
}

// Eight threads each take "shared" 50 times; inside counts the current holders and most the
// highest count seen, so any overlap would leave most at 2 or more.
TEST(NameLock, ManyTasksOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        NameLock l("shared");
        int now = ++inside;
        if (now > most) most = now;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace tasks
