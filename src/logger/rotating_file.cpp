// The size-rotated log file writer.
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "logger/backup_name.h"
#include "util/make_dirs.h"
#include "util/write_all.h"

namespace logger {
namespace {

constexpr mode_t kDirMode = 0744;
constexpr mode_t kNewFileMode = 0644;

// This gives the directory part of the path: agent.log gives ".", /agent.log gives "/", and
// ./logs/agent.log gives ./logs.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// This gives the part after the last slash: ./logs/agent.log gives agent.log.
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty WallClock stands for the system clock.
WallClock orSystemClock(WallClock c) {
  if (c) return c;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

RotatingFile::RotatingFile(Options o)
    : maxSize_(o.maxSize),
      path_(std::move(o.path)),
      dir_(dirOf(path_)),
      name_(nameOf(path_)),
      now_(orSystemClock(std::move(o.now))),
      housekeeper_(HousekeepingRules{.dir = dir_,
                                     .logName = name_,
                                     .maxBackups = o.maxBackups,
                                     .maxAge = o.maxAge,
                                     .now = now_}) {}

bool RotatingFile::write(std::string_view line) {
  const uint64_t n = line.size();
  // A line that could never fit a file is refused before the lock. With maxSize 100, a 100-byte
  // line is accepted and rotates a file already holding 60 bytes, since 60 + 100 > 100.
  if (n > maxSize_) return false;
  std::lock_guard lock(mu_);
  if (!file_ && !openExistingOrNew(n)) return false;
  if (size_ + n > maxSize_ && !rotate()) return false;
  if (!util::writeAll(file_.get(), line)) return false;
  // size_ grows only after a complete write.
  size_ += n;
  return true;
}

// The first open after start or after a failed open or rotation.
bool RotatingFile::openExistingOrNew(uint64_t n) {
  // Housekeeping is requested at each first open, so backups left by earlier runs are compressed
  // or removed.
  housekeeper_.request();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return false;
  }
  // An existing file that would reach the limit with this line is rotated at once. For example, 90
  // bytes plus a 10-byte line with maxSize 100 rotates.
  if (static_cast<uint64_t>(st.st_size) + n >= maxSize_) return rotate();
  util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // A file that exists but cannot be opened for writing is moved aside and replaced.
  if (!fd) return openNew();
  file_ = std::move(fd);
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

// Moves an existing log file aside as a backup and starts an empty one.
bool RotatingFile::openNew() {
  if (!util::makeDirs(dir_, kDirMode)) return false;

  mode_t mode = kNewFileMode;
  struct stat old {};
  const bool existed = ::stat(path_.c_str(), &old) == 0;
  if (existed) {
    // The new file takes the old file's permission bits, and further down its owner and group; a
    // first file gets 0644.
    mode = old.st_mode & 07777;
    const std::string backup = dir_ + "/" + backupName(name_, now_());
    // When the rename fails, the old file stays in place and nothing is opened.
    if (::rename(path_.c_str(), backup.c_str()) != 0) return false;
  }
  util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  if (existed && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return false;
  file_ = std::move(fd);
  size_ = 0;
  return true;
}

bool RotatingFile::rotate() {
  if (!file_.close()) return false;
  if (!openNew()) return false;
  // Housekeeping is requested after the new file is open, so the pass sees the backup just made.
  housekeeper_.request();
  return true;
}

}  // namespace logger
