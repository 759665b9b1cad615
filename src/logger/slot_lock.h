// A reader-writer lock for paths taken on every log line: readers count
// themselves in a slot of their own thread, so two threads logging at once do
// not pass one cache line back and forth; writers are rare (changing the
// outputs, a line too long to go out side by side, opening or rotating the
// file) and wait for every slot to empty.
//
//   SlotLock lock;
//   std::shared_lock r(lock);   // every line
//   std::lock_guard w(lock);    // rare: exclusive
//
// Readers that find a writer holding or waiting for the lock wait until it is
// done, then count themselves again. A thread must not take the lock again
// while it holds it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace logger {

class SlotLock {
 public:
  constexpr SlotLock() = default;
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  // The names std::shared_lock and std::lock_guard expect.
  void lock_shared() noexcept {
    if (!try_lock_shared()) [[unlikely]] waitAndLockShared();
  }

  // False, without waiting, while a writer holds or waits for the lock.
  [[nodiscard]] bool try_lock_shared() noexcept {
    Slot& slot = slots_[threadSlot()];
    // Sequentially consistent on both sides: either the writer sees this
    // count, or this reader sees the writer's flag.
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return true;
    release(slot);
    return false;
  }

  void unlock_shared() noexcept { release(slots_[threadSlot()]); }

  // Exclusive ownership: waits for other writers, then for every reader.
  void lock() {
    mu_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (Slot& slot : slots_) {
      for (uint32_t n = slot.readers.load(std::memory_order_seq_cst); n != 0;
           n = slot.readers.load(std::memory_order_seq_cst)) {
        slot.readers.wait(n, std::memory_order_seq_cst);
      }
    }
  }

  void unlock() noexcept {
    writer_.store(false, std::memory_order_seq_cst);
    writer_.notify_all();  // readers waiting for this writer
    mu_.unlock();
  }

 private:
  static constexpr size_t kSlots = 32;  // threads beyond share slots (still correct)

  // Two cache lines each: neighbouring lines are often fetched in pairs.
  struct alignas(128) Slot {
    std::atomic<uint32_t> readers{0};
  };

  static size_t threadSlot() noexcept {
    static constinit std::atomic<size_t> next{0};
    thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  [[gnu::noinline, gnu::cold]] void waitAndLockShared() noexcept {
    do {
      writer_.wait(true, std::memory_order_seq_cst);
    } while (!try_lock_shared());
  }

  void release(Slot& slot) noexcept {
    // A writer waiting for this slot sleeps on it until it empties.
    if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        writer_.load(std::memory_order_seq_cst)) {
      slot.readers.notify_all();
    }
  }

  std::array<Slot, kSlots> slots_{};
  alignas(128) std::atomic<bool> writer_{false};  // set by the writer that holds mu_
  std::mutex mu_;                                   // one writer at a time
};

}  // namespace logger
