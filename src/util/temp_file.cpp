// Temporary files removed by their owner, and the sweep of abandoned ones.
#include "util/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/dir_names.h"
#include "util/syserror.h"

namespace util {

bool isFileAt(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

Result<TempFile> TempFile::create(std::string_view dir, std::string_view prefix) {
  for (;;) {
    std::string path(dir);
    path.append("/").append(prefix).append("XXXXXX");
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) return pathError("open", path, errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return pathError("flock", path, errno);
    }
    // A sweep by another process may have taken the file between its
    // creation and the lock: then it is gone, and a new one is made.
    if (isFileAt(fd.get(), path)) return TempFile(std::move(path), std::move(fd));
  }
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void TempFile::remove() {
  // Unlinked before the descriptor (and its lock) goes, so a sweep never
  // sees the file unlocked.
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
  fd_ = UniqueFd();
}

std::vector<std::string> removeAbandonedFiles(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> removed;
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return removed;
  auto names = listNames(dirFd.get(), dir);
  if (!names) return removed;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string path = dir + "/" + name;
    UniqueFd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    if (isFileAt(fd.get(), path) && ::unlinkat(dirFd.get(), name.c_str(), 0) == 0) removed.push_back(path);
  }
  return removed;
}

}  // namespace util
