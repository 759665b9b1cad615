// Free-space reserves: how much may still be written to a file system
// without leaving less than a reserve free.
//
//   util::SpaceBudget budget(dirFd, {.minBytes = 2ull << 30, .percent = 5});
//   if (util::Status s = budget.check(); !s) ...      // already below the reserve
//   if (util::Status s = budget.take(n); !s) ...      // n more bytes would cross it
//   // s.error().code() == ENOSPC for the reserve, another errno when statvfs failed
//
// The budget looks at the file system (fstatvfs) when it starts, and again
// whenever the bytes taken since the last look reach 64 MiB or half of what
// was left then, so it follows other writers and never runs past the reserve
// on an estimate. Callers count what their writes cost the file system
// (data, and a block for each new file or directory).
#pragma once

#include <cstdint>

#include "util/result.h"

namespace util {

// A reserve of free space: the larger of `minBytes` and `percent` of the
// file system's size.
struct DiskReserve {
  uint64_t minBytes = 0;
  unsigned percent = 0;  // 0..100

  uint64_t bytesOn(uint64_t fsSize) const;
};

class SpaceBudget {
 public:
  // `fd` is any open descriptor on the file system; it is not owned and must
  // stay open while the budget is used.
  SpaceBudget(int fd, DiskReserve reserve) : fd_(fd), reserve_(reserve) {}

  // Fails with ENOSPC when less than the reserve is free now.
  [[nodiscard]] Status check();
  // Counts `bytes` about to be written; fails with ENOSPC (counting nothing)
  // when they would leave less than the reserve free.
  [[nodiscard]] Status take(uint64_t bytes);

  // The reserve in bytes, as of the last look (0 before the first).
  uint64_t reserveBytes() const { return reserveBytes_; }

 private:
  Status look();
  Error belowReserve() const;

  int fd_;
  DiskReserve reserve_;
  bool looked_ = false;
  uint64_t reserveBytes_ = 0;
  uint64_t free_ = 0;   // free bytes at the last look
  uint64_t left_ = 0;   // what may still be taken
  uint64_t since_ = 0;  // taken since the last look
  uint64_t lookAt_ = 0; // look again once `since_` would pass this
};

}  // namespace util
