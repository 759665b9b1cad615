// Clean-up of rotated log files on a thread of its own: backups beyond the
// kept count or older than the maximum age are removed, the rest compressed.
//
//   Housekeeper hk(HousekeepingRules{.dir = "logs", .logName = "agent.log", ...});
//   hk.request();   // starts the thread on first use; never blocks on a pass
//
// Backups are recognised only by their exact name (see backup_name.h); their
// age and order come from the time stamp in the name. The current log file
// and every other file in the directory are left alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.h"

namespace logger {

// The wall clock that stamps backup names and measures their age.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct HousekeepingRules {
  std::string dir;      // directory of the log file
  std::string logName;  // base name of the log file: "agent.log"
  size_t maxBackups = 7;
  std::chrono::hours maxAge{24};
  WallClock now;
};

struct BackupEntry {
  std::string name;  // file name within the directory
  std::chrono::system_clock::time_point time;
};

struct HousekeepingPlan {
  std::vector<std::string> remove;
  std::vector<std::string> compress;
};

// Decides one pass over the backups found: newest first, a name and its ".gz"
// count once; entries past `maxBackups` names, then entries older than
// `now - maxAge`, are removed; the remaining uncompressed ones compressed.
HousekeepingPlan planHousekeeping(std::vector<BackupEntry> backups, size_t maxBackups,
                                  std::chrono::hours maxAge, std::chrono::system_clock::time_point now);

// What a pass needs when the process has run out of descriptors (a flood of
// connections, say): the log directory kept open, since listing it
// (getdents64) and removing from it (unlinkat) need no further descriptor,
// and two spares on /dev/null, given up only for the two files that one
// compression opens and taken back after it.
class HousekeepingDescriptors {
 public:
  explicit HousekeepingDescriptors(std::string dir) : dir_(std::move(dir)) { takeSpares(); }

  // The open log directory, opened again when the path now names another
  // directory; -1 when there is none to be had.
  int dir();
  // Frees the spares for a compression; takeSpares() holds them again.
  void releaseSpares();
  void takeSpares();

 private:
  std::string dir_;
  util::UniqueFd dirFd_;
  util::UniqueFd spares_[2];
};

// Lists the directory, then removes and compresses as planned. Failures skip
// the step. Stops between compressions once `stop` is set. With `fds`, works
// through them (the housekeeping thread); without, opens what it needs.
void runHousekeepingPass(const HousekeepingRules& rules, const std::atomic<bool>& stop,
                         HousekeepingDescriptors* fds = nullptr);

// The housekeeping thread with a mailbox of one slot: a request made while a
// request already waits is dropped, so at most one pass runs and one waits.
class Housekeeper {
 public:
  explicit Housekeeper(HousekeepingRules rules);
  // Ends the thread after the step it is on (the process-wide writer is never
  // destroyed; test writers are).
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  void request();
  // Returns once no pass runs or waits. Tests use it instead of sleeping.
  void waitIdle();

 private:
  void loop();

  const HousekeepingRules rules_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable wake_;   // a request arrived or stop_ was set
  std::condition_variable idle_;   // a pass ended
  bool pending_ = false;           // guarded by mu_
  bool running_ = false;           // guarded by mu_
  std::thread thread_;             // started by the first request, guarded by mu_
  std::unique_ptr<HousekeepingDescriptors> fds_;  // the thread's own
};

}  // namespace logger
