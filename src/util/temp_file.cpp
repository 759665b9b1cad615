// Temporary files removed by their owner.
#include "util/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/syserror.h"

namespace util {

Result<TempFile> TempFile::create(std::string_view dir, std::string_view prefix) {
  std::string path(dir);
  // mkostemp rewrites the six trailing X's in place, so on success path holds the real name. On
  // failure the error shows the template.
  path.append("/").append(prefix).append("XXXXXX");
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  return TempFile(std::move(path), std::move(fd));
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}

// The file this object owned is removed before the other's is taken over. The self-check keeps it
// from deleting the file it is about to keep.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void TempFile::remove() {
  fd_ = UniqueFd();
  // path_ is cleared before the unlink, so a second remove() or the destructor after an explicit
  // remove does nothing. The unlink result is ignored.
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

}  // namespace util
