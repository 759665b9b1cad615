// Reading the names of a directory.
#include "util/dir_names.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "util/c_handle.h"
#include "util/syserror.h"
#include "util/unique_fd.h"

namespace util {

Result<std::vector<std::string>> listNames(int fd, const std::string& path) {
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is used and the
  // caller's fd stays open.
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return pathError("open", path, errno);
  CHandle<DIR, closedir> dir(::fdopendir(dup.get()));
  if (!dir) return pathError("open", path, errno);
  // The release happens only after fdopendir succeeded. On failure, UniqueFd still closes the
  // duplicate.
  dup.release();  // owned by dir now
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only the reset errno tells the two apart.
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

}  // namespace util
