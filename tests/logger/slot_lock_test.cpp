// The logger's reader-writer lock: a writer is alone, readers go side by
// side, and each side waits for the other.
#include "logger/slot_lock.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Readers and writers of many threads (more threads than the lock has slots,
// so some share one) note who is inside; nobody ever meets a writer.
TEST(SlotLock, WriterIsAloneAmongManyThreads) {
  logger::SlotLock lock;
  std::atomic<int> readersInside{0}, writersInside{0};
  std::atomic<bool> overlap{false};
  std::atomic<long> readerPasses{0}, writerPasses{0};

  constexpr int kThreads = 40, kRounds = 2000;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 16 == 0) {
          std::lock_guard w(lock);
          if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) overlap = true;
          std::this_thread::yield();
          if (readersInside.load() != 0) overlap = true;
          writersInside.fetch_sub(1);
          ++writerPasses;
        } else {
          std::shared_lock r(lock);
          readersInside.fetch_add(1);
          if (writersInside.load() != 0) overlap = true;
          readersInside.fetch_sub(1);
          ++readerPasses;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(readerPasses + writerPasses, long{kThreads} * kRounds);
  EXPECT_GT(writerPasses, 0);
}

// Readers hold the lock together; a writer waits until the last one leaves,
// and readers that come while it waits or writes wait for it.
TEST(SlotLock, EachSideWaitsForTheOther) {
  logger::SlotLock lock;
  std::shared_lock first(lock);
  std::atomic<bool> otherReaderIn{false};
  std::thread([&] {
    std::shared_lock r(lock);
    otherReaderIn = true;
  }).join();
  EXPECT_TRUE(otherReaderIn);

  std::atomic<bool> writerIn{false}, writerOut{false}, lateReaderIn{false};
  std::thread writer([&] {
    std::lock_guard w(lock);
    writerIn = true;
    std::this_thread::sleep_for(20ms);
    writerOut = true;
  });
  // Until the writer is waiting, readers still get in.
  while (lock.try_lock_shared()) {
    lock.unlock_shared();
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writerIn) << "the writer went in while a reader held the lock";

  std::thread lateReader([&] {
    std::shared_lock r(lock);
    lateReaderIn = true;
    EXPECT_TRUE(writerOut) << "a reader went in beside the writer";
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(lateReaderIn) << "a reader went past a waiting writer";

  first.unlock();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(lateReaderIn);
}

}  // namespace
