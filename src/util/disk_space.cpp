// Free-space reserves of file systems.
#include "util/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/syserror.h"

namespace util {
namespace {

constexpr uint64_t kLookEvery = 64ull << 20;

}  // namespace

uint64_t DiskReserve::bytesOn(uint64_t fsSize) const {
  const unsigned pct = std::min(percent, 100u);
  // fsSize / 100 * pct cannot overflow; the remainder part is below 100 * 100.
  const uint64_t share = fsSize / 100 * pct + fsSize % 100 * pct / 100;
  return std::max(minBytes, share);
}

Status SpaceBudget::look() {
  struct statvfs vfs {};
  if (::fstatvfs(fd_, &vfs) != 0) return Error(errno, "statvfs: " + errnoText(errno));
  // f_frsize is the unit of f_blocks and f_bavail; f_bsize is used when it is 0. f_bavail counts
  // what unprivileged writers may use.
  const uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  free_ = static_cast<uint64_t>(vfs.f_bavail) * unit;
  reserveBytes_ = reserve_.bytesOn(static_cast<uint64_t>(vfs.f_blocks) * unit);
  left_ = free_ > reserveBytes_ ? free_ - reserveBytes_ : 0;
  since_ = 0;
  // The next look comes after 64 MiB or half of what is left, whichever is smaller. With 100 MiB
  // left that is 50 MiB; with 10 GiB left it is 64 MiB.
  lookAt_ = std::min(kLookEvery, left_ / 2);
  looked_ = true;
  return {};
}

Error SpaceBudget::belowReserve() const {
  return Error(ENOSPC, "less than " + std::to_string(reserveBytes_) + " bytes would stay free");
}

Status SpaceBudget::check() {
  if (Status s = look(); !s) return s;
  // Free space exactly equal to the reserve passes.
  if (free_ < reserveBytes_) return belowReserve();
  return {};
}

Status SpaceBudget::take(uint64_t bytes) {
  // A fresh look happens before the first take, when the interval would pass, or when the request
  // exceeds the estimate. The last case lets space freed by others be seen before refusing.
  if (!looked_ || since_ + bytes > lookAt_ || bytes > left_) {
    if (Status s = look(); !s) return s;
  }
  // A refusal leaves left_ and since_ untouched.
  if (bytes > left_) return belowReserve();
  left_ -= bytes;
  since_ += bytes;
  return {};
}

}  // namespace util
