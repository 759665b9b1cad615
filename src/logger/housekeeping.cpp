// The log housekeeping thread and the rules of one pass over the backups.
#include "logger/housekeeping.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include "logger/backup_name.h"
#include "logger/gzip_file.h"

namespace logger {
namespace {

constexpr std::string_view kGzSuffix = ".gz";

bool isDirectory(int dirFd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The backups in the open directory `dirFd`, read from its start with
// getdents64, which needs no descriptor of its own (opendir would take one);
// false when the directory cannot be read.
bool listBackups(const HousekeepingRules& rules, int dirFd, std::vector<BackupEntry>& out) {
  if (::lseek(dirFd, 0, SEEK_SET) != 0) return false;
  alignas(8) char buf[16384];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      const char* rec = buf + off;
      unsigned short len = 0;
      std::memcpy(&len, rec + 16, sizeof len);
      const auto type = static_cast<unsigned char>(rec[18]);
      const char* name = rec + 19;
      off += len;
      const auto t = backupTime(rules.logName, name);
      if (!t || isDirectory(dirFd, name, type)) continue;
      out.push_back({std::string(name), *t});
    }
  }
}

util::UniqueFd openDir(const std::string& path) {
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

HousekeepingPlan planHousekeeping(std::vector<BackupEntry> backups, size_t maxBackups,
                                  std::chrono::hours maxAge, std::chrono::system_clock::time_point now) {
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupEntry& a, const BackupEntry& b) { return a.time > b.time; });
  HousekeepingPlan plan;
  std::vector<const BackupEntry*> kept;
  std::set<std::string_view> seen;
  for (const BackupEntry& b : backups) {
    std::string_view base = b.name;
    if (base.ends_with(kGzSuffix)) base.remove_suffix(kGzSuffix.size());
    seen.insert(base);
    if (seen.size() > maxBackups) {
      plan.remove.push_back(b.name);
    } else {
      kept.push_back(&b);
    }
  }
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

int HousekeepingDescriptors::dir() {
  struct stat byPath {}, held {};
  const bool same = dirFd_ && ::stat(dir_.c_str(), &byPath) == 0 && ::fstat(dirFd_.get(), &held) == 0 &&
                    byPath.st_dev == held.st_dev && byPath.st_ino == held.st_ino;
  if (!same) {
    // Not open yet (the directory did not exist), or replaced since.
    util::UniqueFd fresh = openDir(dir_);
    if (fresh) dirFd_ = std::move(fresh);
  }
  return dirFd_.get();
}

void HousekeepingDescriptors::releaseSpares() {
  for (util::UniqueFd& s : spares_) s = util::UniqueFd();
}

void HousekeepingDescriptors::takeSpares() {
  for (util::UniqueFd& s : spares_) {
    if (!s) s = util::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
}

void runHousekeepingPass(const HousekeepingRules& rules, const std::atomic<bool>& stop,
                         HousekeepingDescriptors* fds) {
  util::UniqueFd own;
  int dirFd = -1;
  if (fds) {
    dirFd = fds->dir();
  } else {
    own = openDir(rules.dir);
    dirFd = own.get();
  }
  std::vector<BackupEntry> backups;
  if (dirFd < 0 || !listBackups(rules, dirFd, backups)) return;
  const HousekeepingPlan plan = planHousekeeping(std::move(backups), rules.maxBackups, rules.maxAge,
                                                 rules.now());
  for (const std::string& name : plan.remove) ::unlinkat(dirFd, name.c_str(), 0);
  const std::string prefix = rules.dir + "/";
  for (const std::string& name : plan.compress) {
    if (stop.load()) return;
    const std::string path = prefix + name;
    if (fds) fds->releaseSpares();
    (void)compressFile(path, path + std::string(kGzSuffix));
    if (fds) fds->takeSpares();
  }
}

namespace {
constexpr int kHousekeepingNice = 10;
}  // namespace

Housekeeper::Housekeeper(HousekeepingRules rules) : rules_(std::move(rules)) {}

Housekeeper::~Housekeeper() {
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
  if (stop_.load() || pending_) return;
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
  idle_.wait(lock, [this] { return !pending_ && !running_; });
}

void Housekeeper::loop() {
  // Compression is background work: this thread yields the processors to
  // the agent's own threads (Linux: the nice value is per thread). Failure
  // only leaves it at the process's priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHousekeepingNice);
  // Taken now, while descriptors are to be had.
  fds_ = std::make_unique<HousekeepingDescriptors>(rules_.dir);
  (void)fds_->dir();
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return pending_ || stop_.load(); });
    if (stop_.load()) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    runHousekeepingPass(rules_, stop_, fds_.get());
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
  pending_ = false;
  idle_.notify_all();
}

}  // namespace logger
