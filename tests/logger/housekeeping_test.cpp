// Housekeeping of rotated logs: which backups go, which get compressed, and
// that nothing else in the directory is touched.
#include "logger/housekeeping.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "logger/backup_name.h"
#include "logger/log_files.h"

namespace {

using logger::BackupEntry;
using logger::backupName;
using logger::HousekeepingRules;
using logtest::FakeClock;
using logtest::listDir;
using logtest::readFile;
using logtest::readGz;
using logtest::TempDir;
using logtest::utc;
using logtest::writeFile;
using std::chrono::hours;
using std::chrono::minutes;
using Names = std::vector<std::string>;
namespace fs = std::filesystem;

const auto kNow = utc(2025, 3, 7, 12, 0, 0);

// Each backup name carries its own timestamp, so shifting `t` back from kNow sets a backup's age,
// and the same age always yields the same name.
std::string nameAt(std::chrono::system_clock::time_point t) { return backupName("agent.log", t); }

// Uses the same limits as the passes below: at most seven backup names, none older than 24 hours,
// judged against kNow.
TEST(PlanHousekeeping, CountAgeAndCompressionRules) {
  // Backups named by their age in minutes before kNow.
  auto at = [](int agoMin, bool gz = false) {
    // The plain and `gz` forms of one age share a stamp and a time, so they read as the same
    // backup name in two forms.
    return BackupEntry{nameAt(kNow - minutes(agoMin)) + (gz ? ".gz" : ""), kNow - minutes(agoMin)};
  };
  // Yields only the name, which is the form planHousekeeping reports in its remove and compress
  // lists.
  auto n = [](int agoMin, bool gz = false) { return nameAt(kNow - minutes(agoMin)) + (gz ? ".gz" : ""); };
  struct Case {
    const char* what;
    std::vector<BackupEntry> in;
    Names remove, compress;
  };
  // Traces: nine plain backups aged 1 to 9 minutes keep the seven newest (compressed) and drop 8
  // and 9. In the fourth case the 1-minute name has both forms and the 8-minute name is the eighth
  // distinct name, so both of its forms go. In the fifth, 24h+1min is past the age limit while
  // 24h-1min is not.
  const Case cases[] = {
      {"nothing to do", {}, {}, {}},
      {"fresh ones compressed, compressed ones left",
       {at(5), at(1, true)}, {}, {n(5)}},
      {"past seven names the oldest go, whatever the listing order",
       {at(8), at(1), at(9), at(2), at(3), at(4), at(5), at(6), at(7)},
       {n(8), n(9)},
       {n(1), n(2), n(3), n(4), n(5), n(6), n(7)}},
      {"a backup and its .gz count as one name",
       {at(1), at(1, true), at(2, true), at(3, true), at(4, true), at(5, true), at(6, true),
        at(7, true), at(8, true), at(8)},
       {n(8, true), n(8)},
       {n(1)}},
      {"older than 24 hours goes even when few are kept",
       {at(24 * 60 + 1, true), at(24 * 60 - 1), at(30)},
       {n(24 * 60 + 1, true)},
       {n(24 * 60 - 1), n(30)}},
  };
  // Both lists are sorted before comparing, so the order in which the plan lists names does not
  // matter.
  for (const Case& c : cases) {
    const auto plan = logger::planHousekeeping(c.in, 7, hours(24), kNow);
    auto sorted = [](Names v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(plan.remove), sorted(c.remove)) << c.what;
    EXPECT_EQ(sorted(plan.compress), sorted(c.compress)) << c.what;
  }
}

// Members initialise in declaration order: `dir` reads `tmp` and `rules` reads `dir` and `clock`,
// so moving a member above the ones it uses would build the rules from empty values.
struct PassFixture {
  TempDir tmp;
  FakeClock clock{kNow};
  std::string dir = tmp / "logs";
  HousekeepingRules rules{.dir = dir, .logName = "agent.log", .maxBackups = 7, .maxAge = hours(24),
                          .now = clock.fn()};
  // writeFile does not create parents, so the logs directory must exist before any `put`.
  PassFixture() { fs::create_directories(dir); }
  void put(const std::string& name, const std::string& content) { writeFile(dir + "/" + name, content); }
  void pass() {
    // Never set, so the pass runs to the end.
    std::atomic<bool> stop{false};
    logger::runHousekeepingPass(rules, stop);
  }
};

// Each backup gets a different letter run of 5000 bytes, so a compressed file holding another
// backup's content would fail the readGz checks.
TEST(HousekeepingPass, NineFreshBackupsTwoRemovedSevenCompressed) {
  PassFixture f;
  std::set<std::string> want;
  for (int i = 1; i <= 9; ++i) {
    const std::string name = nameAt(kNow - minutes(i));
    f.put(name, "backup " + std::to_string(i) + "\n" + std::string(5000, 'a' + i));
    if (i <= 7) want.insert(name + ".gz");
  }
  f.put("agent.log", "current\n");
  want.insert("agent.log");

  f.pass();
  EXPECT_EQ(listDir(f.dir), want);
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(readGz(f.dir + "/" + nameAt(kNow - minutes(i)) + ".gz"),
              "backup " + std::to_string(i) + "\n" + std::string(5000, 'a' + i));
  }
  EXPECT_EQ(readFile(f.dir + "/agent.log"), "current\n");

  // The existing `.gz` files count toward the seven names but are neither compressed again nor
  // removed.
  f.pass();  // a second pass finds nothing left to do
  EXPECT_EQ(listDir(f.dir), want);
}

// Only two names, well under seven: the 25-hour `.gz` goes on age alone, and the 23-hour plain
// backup is still compressed.
TEST(HousekeepingPass, OldBackupRemovedEvenWithFewBackups) {
  PassFixture f;
  const std::string old = nameAt(kNow - hours(25)), fresh = nameAt(kNow - hours(23));
  f.put(old + ".gz", "old");
  f.put(fresh, "fresh\n");
  f.pass();
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{fresh + ".gz"});
  EXPECT_EQ(readGz(f.dir + "/" + fresh + ".gz"), "fresh\n");
}

// Each entry misses the backup pattern in one way (name, separator, field width, impossible date
// or time, extension), so every one must survive the pass byte for byte.
TEST(HousekeepingPass, LookAlikesAreNeverTouched) {
  PassFixture f;
  const Names lookAlikes = {
      "agent.log",
      "agent-old.log",
      "notes.txt",
      "agent-2025-03-07T11-05-09.42.log",     // two-digit milliseconds
      "agent-2025-02-30T11-05-09.042.log",    // no such day
      "agent-2025-03-07T24-05-09.042.log",    // no such hour
      "agent-2025-03-07 11-05-09.042.log",    // space for "T"
      "agent_2025-03-07T11-05-09.042.log",    // "_" for "-"
      "agent-2025-03-07T11-05-09.042.txt",
      "agent-2025-03-07T11-05-09.042.log.zip",
      "other-2025-03-07T11-05-09.042.log",
      "agent-2020-01-01T00-00-00.000.log.gz.gz",
  };
  for (const auto& n : lookAlikes) f.put(n, "keep me\n");
  // Backup-named directories are not backups either, however new or old.
  const std::string newDir = nameAt(kNow - minutes(1)), oldDir = nameAt(kNow - hours(48)) + ".gz";
  fs::create_directory(f.dir + "/" + newDir);
  fs::create_directory(f.dir + "/" + oldDir);
  // Seven real backups after the newest directory: none is past the count.
  std::set<std::string> want(lookAlikes.begin(), lookAlikes.end());
  want.insert({newDir, oldDir});
  // Ages 2 to 8 minutes: exactly seven names, all compressed and none removed.
  for (int i = 2; i <= 8; ++i) {
    f.put(nameAt(kNow - minutes(i)), "b");
    want.insert(nameAt(kNow - minutes(i)) + ".gz");
  }

  f.pass();
  EXPECT_EQ(listDir(f.dir), want);
  for (const auto& n : lookAlikes) EXPECT_EQ(readFile(f.dir + "/" + n), "keep me\n") << n;
}

// A directory sitting at the `.gz` path makes the compressed file impossible to create.
TEST(HousekeepingPass, FailedCompressionKeepsTheBackupForTheNextPass) {
  PassFixture f;
  const std::string name = nameAt(kNow - minutes(1));
  f.put(name, "content\n");
  fs::create_directory(f.dir + "/" + name + ".gz");  // the .gz cannot be created
  f.pass();
  // The failed pass leaves the plain backup in place rather than removing it.
  EXPECT_EQ(readFile(f.dir + "/" + name), "content\n");

  // With the blocker gone, the second pass compresses the same backup and the plain file
  // disappears.
  fs::remove(f.dir + "/" + name + ".gz");
  f.pass();
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{name + ".gz"});
  EXPECT_EQ(readGz(f.dir + "/" + name + ".gz"), "content\n");
}

// With umask 022 a newly created file would not get 0640 on its own, so a 0640 `.gz` shows the
// mode is copied from the source.
TEST(HousekeepingPass, CompressedBackupTakesModeOwnerAndGroup) {
  logtest::ScopedUmask umask(022);
  PassFixture f;
  const std::string name = nameAt(kNow - minutes(1));
  const std::string src = f.dir + "/" + name;
  f.put(name, "secret-ish\n");
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // Only root can give a file to another owner; others chown to their own ids, which succeeds
  // without changing anything.
  const bool root = ::geteuid() == 0;
  const uid_t uid = root ? 4242 : ::geteuid();
  const gid_t gid = root ? 4343 : ::getegid();
  ASSERT_EQ(::chown(src.c_str(), uid, gid), 0);

  f.pass();
  struct stat st {};
  ASSERT_EQ(::stat((src + ".gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_FALSE(fs::exists(src));
}

// The plain backup still being there after the first waitIdle shows that constructing the
// Housekeeper runs no pass by itself.
TEST(Housekeeper, RequestRunsAPassOnItsOwnThread) {
  PassFixture f;
  const std::string name = nameAt(kNow - minutes(1));
  f.put(name, "x\n");
  logger::Housekeeper hk(f.rules);
  hk.waitIdle();  // nothing requested yet: returns at once
  EXPECT_TRUE(fs::exists(f.dir + "/" + name));
  for (int i = 0; i < 5; ++i) hk.request();  // extra requests are dropped or wait their turn
  hk.waitIdle();
  EXPECT_EQ(listDir(f.dir), std::set<std::string>{name + ".gz"});
}

// The process has run out of descriptors (a flood of connections, say): the
// housekeeping thread still prunes and compresses, through the directory and
// the spares it took while descriptors were to be had.
TEST(Housekeeper, PrunesAndCompressesWithNoDescriptorLeft) {
  // The first request starts the thread while descriptors are free; it finds nothing to do, since
  // the backups are only written afterwards.
  PassFixture f;
  logger::Housekeeper hk(f.rules);
  hk.request();  // starts the thread, which takes its descriptors
  hk.waitIdle();
  std::set<std::string> want;
  for (int i = 1; i <= 9; ++i) {
    const std::string name = nameAt(kNow - minutes(i));
    f.put(name, "backup " + std::to_string(i) + "\n");
    if (i <= 7) want.insert(name + ".gz");
  }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  {
    // Every descriptor up to a lowered limit taken.
    rlimit low = saved;
    // A low soft limit lets the loop below use up every descriptor after a few hundred opens
    // instead of the full process limit.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // errno is saved at once, because the calls that follow may overwrite it.
    const int err = errno;
    hk.request();
    hk.waitIdle();
    // Fillers are closed and the limit restored before any ASSERT, because a failing ASSERT
    // returns early and would leave the process with no free descriptor.
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(err, EMFILE);
  }
  EXPECT_EQ(listDir(f.dir), want);
  // The content check shows the compression went through, not just a rename.
  EXPECT_EQ(readGz(f.dir + "/" + nameAt(kNow - minutes(3)) + ".gz"), "backup 3\n");
}

}  // namespace
