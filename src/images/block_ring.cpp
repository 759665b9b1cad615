// Bounded block hand-over between a producer and a consumer thread.
#include "images/block_ring.h"

#include <utility>

namespace images {

using util::Status;

BlockRing::BlockRing(size_t count, size_t blockSize)
    : count_(count), blockSize_(blockSize), storage_(std::make_unique_for_overwrite<uint8_t[]>(count * blockSize)), sizes_(count) {}

uint8_t* BlockRing::acquire() {
  std::unique_lock lock(mu_);
  // Waits while count_ blocks are in flight. For example, with count_ 4, produced_ 6 and released_
  // 2, the producer sleeps until next() releases a block or cancel() wakes it.
  spaceFreed_.wait(lock, [&] { return cancelled_ || produced_ - released_ < count_; });
  if (cancelled_) return nullptr;
  return storage_.get() + (produced_ % count_) * blockSize_;
}

void BlockRing::publish(size_t size) {
  {
    std::lock_guard lock(mu_);
    sizes_[produced_ % count_] = size;
    ++produced_;
  }
  published_.notify_one();
}

void BlockRing::finish(Status status) {
  {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    finished_ = true;
  }
  published_.notify_one();
}

BlockRing::Chunk BlockRing::next() {
  std::unique_lock lock(mu_);
  if (holding_) {
    holding_ = false;
    // The previous chunk is released only here, so its data stays valid while the consumer uses
    // it, and its slot then becomes free for acquire().
    ++released_;
    spaceFreed_.notify_one();
  }
  published_.wait(lock, [&] { return released_ < produced_ || finished_; });
  // Blocks already published are handed out before the end is reported. Only when all are drained
  // after finish() does the empty Chunk come back.
  if (released_ == produced_) return {};
  holding_ = true;
  size_t slot = released_ % count_;
  return {storage_.get() + slot * blockSize_, sizes_[slot]};
}

void BlockRing::cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  spaceFreed_.notify_one();
}

}  // namespace images
