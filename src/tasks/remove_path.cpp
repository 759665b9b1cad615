// Removal of a file or an empty directory.
#include "tasks/remove_path.h"

#include <unistd.h>

#include <cerrno>

#include "util/syserror.h"

namespace tasks {

util::Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdirErr = errno;
  // A plain file that could not be unlinked: the unlink's reason is the one
  // that says something.
  return util::pathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace tasks
