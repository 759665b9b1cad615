// The rotating log file: opening, the size limit, rotation, failures, modes.
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/log_files.h"

namespace {

using logger::RotatingFile;
using logtest::FakeClock;
using logtest::listDir;
using logtest::modeOf;
using logtest::readFile;
using logtest::readGz;
using logtest::TempDir;
using logtest::utc;
using logtest::writeFile;
namespace fs = std::filesystem;

// The backup name for a rotation at kT0 is kBackup0, with the 42 milliseconds written as three
// digits.
const auto kT0 = utc(2025, 3, 7, 11, 5, 9, 42);
const std::string kBackup0 = "agent-2025-03-07T11-05-09.042.log";

// Returns exactly `n` bytes counting the newline; `n` must be at least 1, since `n - 1` underflows
// for zero.
std::string line(size_t n, char c = 'x') {
  std::string s(n - 1, c);
  s += '\n';
  return s;
}

// Nothing is created here, so tests that skip create_directories show RotatingFile making the
// directory itself.
struct Fixture {
  TempDir tmp;
  FakeClock clock{kT0};
  std::string dir = tmp / "logs";
  std::string path = tmp / "logs/agent.log";

  RotatingFile::Options opts(uint64_t maxSize) const {
    return {.path = path, .maxSize = maxSize, .now = clock.fn()};
  }
};

// 3 MiB is below kLogMaxSize, so both runs append to the old content, and neither truncates nor
// rotates.
TEST(RotatingFile, AppendsToTheExistingFileAfterRestart) {
  Fixture f;
  fs::create_directories(f.dir);
  const std::string old(3 * 1024 * 1024, 'o');
  writeFile(f.path, old);
  {
    RotatingFile w(f.opts(logger::kLogMaxSize));
    EXPECT_TRUE(w.write("first run\n"));
    w.waitHousekeepingIdle();
  }
  {
    RotatingFile w(f.opts(logger::kLogMaxSize));
    EXPECT_TRUE(w.write("second run\n"));
    w.waitHousekeepingIdle();
  }
  EXPECT_EQ(readFile(f.path), old + "first run\nsecond run\n");
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{"agent.log"});
}

TEST(RotatingFile, ExistingFileThatTheFirstLineWouldFillIsRotatedFirst) {
  Fixture f;
  fs::create_directories(f.dir);
  writeFile(f.path, line(90, 'o'));
  RotatingFile w(f.opts(100));
  // A file found at open with 90 bytes is rotated when 10 more bring it to the limit, while in the
  // next test a file that reaches 100 through its own writes keeps them.
  EXPECT_TRUE(w.write(line(10)));  // 90 + 10 reaches the limit: rotate before writing
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(f.path), line(10));
  EXPECT_EQ(listDir(f.dir), (std::set<std::string>{"agent.log", kBackup0 + ".gz"}));
  EXPECT_EQ(readGz(f.dir + "/" + kBackup0 + ".gz"), line(90, 'o'));
}

TEST(RotatingFile, LineReachingTheLimitStaysAndTheNextOneRotates) {
  Fixture f;
  RotatingFile w(f.opts(100));
  EXPECT_TRUE(w.write(line(60, 'a')));
  EXPECT_TRUE(w.write(line(40, 'b')));  // exactly 100 bytes now
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(f.path), line(60, 'a') + line(40, 'b'));
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{"agent.log"});

  EXPECT_TRUE(w.write("c\n"));
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(f.path), "c\n");
  EXPECT_EQ(readGz(f.dir + "/" + kBackup0 + ".gz"), line(60, 'a') + line(40, 'b'));

  // The counted size starts again at zero after a rotation.
  f.clock.advance(std::chrono::seconds(1));
  // After the clock moves one second: "c\n" (2 bytes) plus the 98-byte line makes exactly 100 and
  // stays, then "e\n" would exceed the limit and forces a second rotation with a backup name one
  // second later.
  EXPECT_TRUE(w.write(line(98, 'd')));
  EXPECT_TRUE(w.write("e\n"));
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(f.path), "e\n");
  EXPECT_EQ(listDir(f.dir), (std::set<std::string>{"agent.log", kBackup0 + ".gz",
                                                    "agent-2025-03-07T11-05-10.042.log.gz"}));
}

TEST(RotatingFile, LineOverTheLimitIsRefusedWithoutRotation) {
  Fixture f;
  RotatingFile w(f.opts(100));
  EXPECT_FALSE(w.write(line(101)));
  // A refused line creates nothing, not even the directory.
  EXPECT_FALSE(fs::exists(f.dir)) << "nothing is opened for a refused line";

  EXPECT_TRUE(w.write(line(50, 'a')));
  // The refusal leaves the 50 bytes in place and does not rotate them away, so the next 50 bytes
  // land in the same file.
  EXPECT_FALSE(w.write(line(101)));
  EXPECT_TRUE(w.write(line(50, 'b')));
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(f.path), line(50, 'a') + line(50, 'b'));
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{"agent.log"});
}

TEST(RotatingFile, TenMebibyteLimitOfTheAgent) {
  Fixture f;
  // With no maxSize given, the limit is 10'485'760 bytes (10 MiB): one byte more is refused and
  // the file is not even created.
  RotatingFile w({.path = f.path, .now = f.clock.fn()});  // the agent's size limit
  EXPECT_FALSE(w.write(line(10'485'761)));
  EXPECT_FALSE(fs::exists(f.path));
  EXPECT_TRUE(w.write(line(10'485'760)));
  EXPECT_EQ(fs::file_size(f.path), 10'485'760u);
  EXPECT_TRUE(w.write("next\n"));
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(f.path), "next\n");
  EXPECT_EQ(readGz(f.dir + "/" + kBackup0 + ".gz"), line(10'485'760));
}

TEST(RotatingFile, UnusableDirectoryFailsTheLineAndTheNextLineRetries) {
  TempDir tmp;
  const std::string blocker = tmp / "state";
  writeFile(blocker, "a file where the log directory's parent should be");
  const std::string path = blocker + "/logs/agent.log";
  // A regular file in the parent chain makes directory creation fail for every line until it is
  // gone.
  RotatingFile w({.path = path, .maxSize = 100});

  EXPECT_FALSE(w.write("lost\n"));
  EXPECT_FALSE(w.write("lost too\n"));

  fs::remove(blocker);
  // The writer retries opening on each line instead of staying failed, so it recovers once the
  // blocker is removed.
  EXPECT_TRUE(w.write("back\n"));
  EXPECT_TRUE(w.write("again\n"));
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(path), "back\nagain\n");
}

// Out of descriptors (a flood of connections): a line is lost, but the log is
// neither moved aside nor lost; once descriptors are back, lines go on in the
// same file.
TEST(RotatingFile, NoDescriptorLeftLosesTheLineButNotTheLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime checks memory through a pipe of its own: with no
  // descriptor left it reports objects it cannot read as broken. The plain
  // build runs this test.
  GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
#endif
  Fixture f;
  fs::create_directories(f.dir);
  writeFile(f.path, "before\n");
  // The file is opened here, before descriptors run out, and holds "before" so that truncation or
  // a move would show.
  RotatingFile w(f.opts(logger::kLogMaxSize));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  // Set inside the block, and checked only after fillers are closed and the limit restored, so a
  // failing check cannot leave the process without descriptors.
  bool written = true;
  {
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    written = w.write("lost\n");
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(w.write("after\n"));
  w.waitHousekeepingIdle();
  // "after" follows "before" in the same file, and no backup appeared, so the failed write neither
  // rotated nor reopened the log.
  EXPECT_EQ(readFile(f.path), "before\nafter\n");
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{"agent.log"});
}

TEST(RotatingFile, ReadOnlyDirectoryFailsWithoutCrash) {
  // Root ignores the directory's permission bits, so the write would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  RotatingFile w({.path = tmp / "logs/agent.log", .maxSize = 100});
  EXPECT_FALSE(w.write("lost\n"));
  fs::permissions(tmp.path(), fs::perms::owner_all);
  // Once write permission is back, the next line creates logs/agent.log.
  EXPECT_TRUE(w.write("kept\n"));
  w.waitHousekeepingIdle();
  EXPECT_EQ(readFile(tmp / "logs/agent.log"), "kept\n");
}

TEST(RotatingFile, ModesOwnersAndMissingParents) {
  logtest::ScopedUmask umask(022);
  Fixture f;
  const std::string path = f.tmp / "var/logs/agent.log";
  RotatingFile w({.path = path, .maxSize = 100, .now = f.clock.fn()});
  EXPECT_TRUE(w.write("one\n"));
  // With umask 022 the created parents are expected at 0744 and the log file at 0644.
  EXPECT_EQ(modeOf(f.tmp / "var"), 0744u);
  EXPECT_EQ(modeOf(f.tmp / "var/logs"), 0744u);
  EXPECT_EQ(modeOf(path), 0644u);

  // A rotated file hands its mode, owner and group to its successor and to
  // its compressed backup.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 4242 : ::geteuid();
  const gid_t gid = root ? 4343 : ::getegid();
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  // "one\n" (4 bytes) plus 100 exceeds the limit of 100, so this write rotates first, and the new
  // file and the compressed backup must both take 0600 and the owner and group just set.
  EXPECT_TRUE(w.write(line(100)));
  w.waitHousekeepingIdle();

  // The clock was not moved, so the backup carries the kBackup0 name.
  const std::string gz = f.tmp / ("var/logs/" + kBackup0 + ".gz");
  for (const std::string& p : {path, gz}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    EXPECT_EQ(st.st_uid, uid) << p;
    EXPECT_EQ(st.st_gid, gid) << p;
  }
  EXPECT_EQ(readFile(path), line(100));
  EXPECT_EQ(readGz(gz), "one\n");
}

TEST(RotatingFile, BackupNamesUseUtcWhateverTheLocalZone) {
  logtest::ScopedTz tz("JST-9");
  Fixture f;
  // 23:59:59.999 UTC is already the next day and year at UTC+9, so a name built from local time
  // would differ.
  f.clock.set(utc(2025, 12, 31, 23, 59, 59, 999));  // already 2026 in Tokyo
  RotatingFile w(f.opts(10));
  // The first 10-byte line fills the 10-byte limit exactly; the second forces the rotation that
  // names the backup.
  EXPECT_TRUE(w.write(line(10)));
  EXPECT_TRUE(w.write(line(10)));
  w.waitHousekeepingIdle();
  EXPECT_EQ(listDir(f.dir),
            (std::set<std::string>{"agent.log", "agent-2025-12-31T23-59-59.999.log.gz"}));
}

}  // namespace

namespace {

TEST(RotatingFile, ConcurrentWritersAcrossRotationsLoseAndSplitNothing) {
  TempDir tmp;
  const std::string dir = tmp / "logs";
  // Every reading of the clock is a new millisecond, so each rotation gets
  // a backup name of its own.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  constexpr uint64_t kMax = 2000;
  RotatingFile w({.path = dir + "/agent.log",
                  .maxSize = kMax,
                  .maxBackups = 100000,
                  .now = [ticks] { return kT0 + std::chrono::milliseconds(ticks->fetch_add(1)); }});

  constexpr int kThreads = 4, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string l = "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                              std::string(20 + (i * 37) % 150, char('a' + t)) + "\n";
        EXPECT_TRUE(w.write(l));
      }
    });
  }
  for (auto& th : threads) th.join();
  w.waitHousekeepingIdle();

  std::map<std::string, int> seen;
  size_t files = 0;
  for (const std::string& name : listDir(dir)) {
    const std::string text = name.ends_with(".gz") ? readGz(dir + "/" + name) : readFile(dir + "/" + name);
    // Compressed backups are checked after decompression too: no file may hold more than the
    // limit.
    EXPECT_LE(text.size(), kMax) << name;
    ++files;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << name;
      const std::string l = text.substr(pos, nl - pos);
      pos = nl + 1;
      // "t<T> i<I> " and a run of the thread's own letter.
      const size_t sp = l.find(' ', 3);
      ASSERT_NE(sp, std::string::npos) << l;
      const int t = l[1] - '0';
      const int i = std::stoi(l.substr(4, sp - 4));
      ASSERT_EQ(l.substr(sp + 1), std::string(20 + (i * 37) % 150, char('a' + t))) << l;
      ++seen[l.substr(0, sp)];
    }
  }
  // About 4000 lines of some 100 bytes over a 2000-byte limit give roughly two hundred files, so
  // more than 50 shows that many rotations ran while threads wrote.
  EXPECT_GT(files, 50u);
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
  // Each "t<T> i<I>" key must appear exactly once across all files: no line lost, duplicated or
  // split across a rotation.
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
}

}  // namespace
