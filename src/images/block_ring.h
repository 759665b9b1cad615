// A bounded hand-over of fixed-size byte blocks from one producer thread to
// one consumer thread.
//
// The ring owns `count` blocks of `blockSize` bytes, allocated once. The
// producer fills them in order and publishes each; the consumer takes them in
// the same order and gives each back by asking for the next one. Neither side
// ever copies a block, and at most `count` blocks are in flight, so memory
// stays fixed however long the stream is.
//
//   producer:                               consumer:
//     while (uint8_t* b = ring.acquire()) {   for (;;) {
//       size_t n = fill(b, ring.blockSize());   auto c = ring.next();
//       if (n == 0) break;                      if (c.size == 0) break;   // end
//       ring.publish(n);                        use(c.data, c.size);
//     }                                       }
//     ring.finish(status);                    ring.status();   // the producer's verdict
//
// cancel() (consumer side) wakes a waiting producer and makes acquire() return
// nullptr from then on, so the producer thread can end early.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "util/result.h"

namespace images {

class BlockRing {
 public:
  BlockRing(size_t count, size_t blockSize);
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;

  size_t blockSize() const { return blockSize_; }

  // Producer: waits for a free block and returns it; nullptr once cancelled.
  uint8_t* acquire();
  // Producer: hands the block from the last acquire() over with `size` bytes.
  void publish(size_t size);
  // Producer: ends the stream; `status` is what the consumer sees at the end.
  void finish(util::Status status);

  struct Chunk {
    const uint8_t* data = nullptr;
    size_t size = 0;  // 0: the stream has ended, see status()
  };
  // Consumer: gives the previous chunk back and waits for the next one.
  Chunk next();
  // Consumer: the producer's verdict, valid once next() has returned the end.
  const util::Status& status() const { return status_; }
  // Consumer: stops the producer; no further blocks are published.
  void cancel();

 private:
  const size_t count_;
  const size_t blockSize_;
  std::unique_ptr<uint8_t[]> storage_;

  std::mutex mu_;
  std::condition_variable spaceFreed_;  // producer waits on it
  std::condition_variable published_;   // consumer waits on it
  // All guarded by mu_. Blocks are used in order: block i lives at slot
  // i % count_; produced_ - released_ <= count_ blocks are in flight.
  std::vector<size_t> sizes_;
  uint64_t produced_ = 0;
  uint64_t released_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
  util::Status status_;  // written before finished_ is set, read after it is seen

  bool holding_ = false;  // consumer only: it holds block released_
};

}  // namespace images
