// Free-space reserves: their size and the budget against a real file system.
#include "util/disk_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "util/temp_file.h"
#include "util/unique_fd.h"

namespace {

TEST(DiskReserve, LargerOfBytesAndShare) {
  const struct {
    util::DiskReserve reserve;
    uint64_t size;
    uint64_t want;
  } cases[] = {
      {{.minBytes = 2ull << 30, .percent = 5}, 10ull << 30, 2ull << 30},     // 5 % is 512 MiB
      {{.minBytes = 2ull << 30, .percent = 5}, 100ull << 30, 5ull << 30},    // 5 % is 5 GiB
      {{.minBytes = 0, .percent = 100}, 12345, 12345},
      {{.minBytes = 7, .percent = 0}, 1000, 7},
      {{.minBytes = 0, .percent = 250}, 1000, 1000},  // at most the whole
      {{.minBytes = 0, .percent = 50}, UINT64_MAX, UINT64_MAX / 2},  // no overflow
  };
  for (const auto& c : cases) EXPECT_EQ(c.reserve.bytesOn(c.size), c.want) << c.size;
}

TEST(SpaceBudget, FollowsTheFileSystem) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct statvfs v {};
  ASSERT_EQ(::fstatvfs(fd.get(), &v), 0);
  const uint64_t free = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  ASSERT_GT(free, 64u << 20) << "the temporary directory is nearly full";

  // No reserve: everything free may be taken, not more.
  util::SpaceBudget none(fd.get(), {});
  EXPECT_TRUE(none.check().ok());
  EXPECT_TRUE(none.take(1 << 20).ok());
  util::Status over = none.take(free * 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), ENOSPC);
  EXPECT_TRUE(none.take(1 << 20).ok());  // a refused take counts nothing

  // A reserve that leaves 32 MiB: taken in steps and written (the budget
  // looks at the file system again now and then and must see its own
  // writes), the budget ends there (with what others write meanwhile: a few
  // MiB of slack).
  util::SpaceBudget some(fd.get(), {.minBytes = free - (32u << 20)});
  auto file = util::TempFile::create(dir, "disk-space-test-");
  ASSERT_TRUE(file) << file.error().text();
  uint64_t taken = 0;
  while (taken < (64u << 20) && some.take(1 << 20).ok()) {
    ASSERT_EQ(::posix_fallocate(file->fd(), static_cast<off_t>(taken), 1 << 20), 0);
    taken += 1 << 20;
  }
  EXPECT_GT(taken, 24u << 20);
  EXPECT_LE(taken, 40u << 20);
  EXPECT_EQ(some.reserveBytes(), free - (32u << 20));

  // Already below the reserve.
  util::SpaceBudget full(fd.get(), {.minBytes = free * 2});
  util::Status below = full.check();
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().code(), ENOSPC);
  EXPECT_FALSE(full.take(1).ok());
}

}  // namespace
