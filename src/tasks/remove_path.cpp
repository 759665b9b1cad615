// Removal of a file or an empty directory.
#include "tasks/remove_path.h"

#include <unistd.h>

#include <cerrno>

#include "util/syserror.h"

namespace tasks {

std::string RemoveError::text() const { return util::PathError("remove", path, err).text(); }

util::Result<void, RemoveError> RemovePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdirErr = errno;
  // A plain file that could not be unlinked: the unlink's reason is the one
  // that says something.
  return RemoveError{rmdirErr == ENOTDIR ? unlinkErr : rmdirErr, path};
}

}  // namespace tasks
