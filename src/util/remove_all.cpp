// Recursive removal of a file or directory tree through directory descriptors.
#include "util/remove_all.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/c_handle.h"
#include "util/syserror.h"
#include "util/unique_fd.h"

namespace util {
namespace {

using DirPtr = CHandle<DIR, closedir>;

// The names in the directory `fd` (a duplicate is read, `fd` stays open).
Result<std::vector<std::string>> listNames(int fd, const std::string& path) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return pathError("open", path, errno);
  DirPtr dir(::fdopendir(dup.get()));
  if (!dir) return pathError("open", path, errno);
  dup.release();  // owned by dir now
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return pathError("readdirent", path, errno);
      return names;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
}

// Removes `name` in the directory `parent`; `path` names it in errors.
Status removeAt(int parent, const std::string& name, const std::string& path) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return pathError("unlinkat", path, unlinkErr);

  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    // Not a directory after all: the unlink error is the one that counts.
    if (errno == ENOTDIR || errno == ELOOP) return pathError("unlinkat", path, unlinkErr);
    return pathError("openat", path, errno);
  }
  // Entries removed while a directory is read may hide others from the same
  // read, so read again until the directory is empty.
  for (;;) {
    auto names = listNames(dir.get(), path);
    if (!names) return std::move(names).error();
    if (names->empty()) break;
    for (const auto& child : *names) {
      if (auto st = removeAt(dir.get(), child, path + "/" + child); !st) return st;
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return pathError("unlinkat", path, errno);
  }
  return {};
}

}  // namespace

Status removeAll(const std::string& path) {
  if (path.empty()) return {};
  return removeAt(AT_FDCWD, path, path);
}

}  // namespace util
