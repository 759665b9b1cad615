// The log housekeeping thread and the rules of one pass over the backups.
#include "logger/housekeeping.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include "logger/backup_name.h"
#include "logger/gzip_file.h"
#include "util/c_handle.h"

namespace logger {
namespace {

constexpr std::string_view kGzSuffix = ".gz";

using DirPtr = util::CHandle<DIR, closedir>;

// The d_type from readdir is used when the filesystem fills it in. For DT_UNKNOWN it stats without
// following links, so a symlink to a directory counts as no directory, and a failed stat also lets
// the entry through.
bool isDirectory(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The backups in `rules.dir`; false when the directory cannot be listed.
bool listBackups(const HousekeepingRules& rules, std::vector<BackupEntry>& out) {
  // DirPtr closes the directory on every return.
  DirPtr dir(::opendir(rules.dir.c_str()));
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // Names that backupTime does not parse are skipped. Age and order come from the name, not from
    // the file's own times.
    const auto t = backupTime(rules.logName, name);
    if (!t || isDirectory(dir.get(), e)) continue;
    out.push_back({std::string(name), *t});
  }
  return true;
}

}  // namespace

HousekeepingPlan planHousekeeping(std::vector<BackupEntry> backups, size_t maxBackups,
                                  std::chrono::hours maxAge, std::chrono::system_clock::time_point now) {
  // Newest first. The sort is stable, so entries with equal times keep their listing order.
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.time > b.time; });
  HousekeepingPlan plan;
  std::vector<const BackupEntry*> kept;
  // The views point into names held by backups, which is not changed from here on, so they stay
  // valid.
  std::set<std::string_view> seen;
  for (const BackupEntry& b : backups) {
    std::string_view base = b.name;
    if (base.ends_with(kGzSuffix)) base.remove_suffix(kGzSuffix.size());
    seen.insert(base);
    // Once more than maxBackups distinct bases have been seen, every later, older entry is
    // removed. With maxBackups 2 and B3, B3.gz, B2, B1 newest first: B3 and B3.gz share one base,
    // B2 makes two, and B1 makes three and is removed.
    if (seen.size() > maxBackups) {
      plan.remove.push_back(b.name);
    } else {
      kept.push_back(&b);
    }
  }
  // Kept entries stamped before now - maxAge are removed too. With maxAge 24 h and now at 12:00, a
  // backup from 11:00 the day before goes.
  const auto cutoff = now - maxAge;
  for (const BackupEntry* b : kept) {
    if (b->time < cutoff) {
      plan.remove.push_back(b->name);
    } else if (!b->name.ends_with(kGzSuffix)) {
      plan.compress.push_back(b->name);
    }
  }
  return plan;
}

void runHousekeepingPass(const HousekeepingRules& rules, const std::atomic<bool>& stop) {
  std::vector<BackupEntry> backups;
  // An unreadable directory ends the pass with nothing done.
  if (!listBackups(rules, backups)) return;
  const HousekeepingPlan plan = planHousekeeping(std::move(backups), rules.maxBackups, rules.maxAge,
                                                 rules.now());
  const std::string prefix = rules.dir + "/";
  // Removals come first, and failures are ignored.
  for (const std::string& name : plan.remove) ::unlink((prefix + name).c_str());
  for (const std::string& name : plan.compress) {
    // stop is checked before each compression, so the destructor waits for at most the one in
    // progress.
    if (stop.load()) return;
    // A failed compression leaves the source in place, so a later pass plans it again.
    const std::string path = prefix + name;
    (void)compressFile(path, path + std::string(kGzSuffix));
  }
}

namespace {
constexpr int kHousekeepingNice = 10;
}  // namespace

Housekeeper::Housekeeper(HousekeepingRules rules) : rules_(std::move(rules)) {}

Housekeeper::~Housekeeper() {
  // The thread is moved out under the lock and joined after the lock is released, since loop()
  // needs mu_ to see stop_ and exit.
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

void Housekeeper::request() {
  std::lock_guard lock(mu_);
  // After stop no new thread starts. While a pass is pending, a second request adds nothing.
  if (stop_.load() || pending_) return;
  // The thread captures this; the destructor's join keeps it valid for the thread's whole life.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had now; the next request tries again
    }
  }
  pending_ = true;
  wake_.notify_one();
}

void Housekeeper::waitIdle() {
  std::unique_lock lock(mu_);
  // Woken through idle_, which loop() notifies after each pass and on exit.
  idle_.wait(lock, [this] { return !pending_ && !running_; });
}

void Housekeeper::loop() {
  // Compression is background work: this thread yields the processors to
  // the agent's own threads (Linux: the nice value is per thread). Failure
  // only leaves it at the process's priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHousekeepingNice);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stop_.load(); });
    if (stop_.load()) break;
    // pending_ is cleared before the pass, so a request arriving during it queues exactly one more
    // pass.
    pending_ = false;
    running_ = true;
    // The pass runs without mu_, so request() and waitIdle() do not block on it.
    lock.unlock();
    runHousekeepingPass(rules_, stop_);
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
  // A request left pending at stop is dropped, and waiters in waitIdle() are released.
  pending_ = false;
  idle_.notify_all();
}

}  // namespace logger
