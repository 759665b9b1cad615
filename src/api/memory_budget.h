// Bytes of request data that all requests together may hold in memory; what
// does not fit goes to disk (file parts) or is refused (text fields).
//
//   auto budget = std::make_shared<MemoryBudget>(256 << 20);
//   MemoryBudget::Lease lease(budget);
//   if (!lease.grow(n)) spillToDisk();   // the budget is spent
//   ...                                   // the lease gives its bytes back when it dies
//
// Thread-safe: leases of many requests draw on one atomic count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace api {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t capacity) : capacity_(capacity) {}

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // A share of the budget held by one owner; move-only.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::move(o.budget_);
        held_ = std::exchange(o.held_, 0);
      }
      return *this;
    }
    ~Lease() { release(); }

    // Takes `n` more bytes; false (and nothing taken) when they do not fit.
    // A lease without a budget takes nothing and always fails.
    bool grow(uint64_t n) {
      if (!budget_ || !budget_->take(n)) return false;
      held_ += n;
      return true;
    }
    // Gives every held byte back.
    void release() {
      if (budget_ && held_ > 0) budget_->give(held_);
      held_ = 0;
    }
    uint64_t held() const { return held_; }

   private:
    std::shared_ptr<MemoryBudget> budget_;
    uint64_t held_ = 0;
  };

 private:
  bool take(uint64_t n) {
    uint64_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ - cur) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  const uint64_t capacity_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace api
