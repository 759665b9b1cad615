// mkdir -p.
#include "util/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/syserror.h"

namespace util {

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  // An existing path ends the recursion: a directory succeeds, and anything else fails with
  // ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing separators
  // The parent is what comes before the last '/', with its own trailing slashes trimmed: "/a//b/"
  // gives "/a"; when slash is 0 (the root) or there is no slash, nothing above is made.
  const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Status s = makeDirs(path.substr(0, parentEnd), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved before lstat can overwrite it.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

}  // namespace util
