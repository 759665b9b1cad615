// The whole content of a file.
#include "util/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/syserror.h"
#include "util/unique_fd.h"

namespace util {

Result<std::string> readFile(const std::string& path) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return pathError("open", path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; a zero-byte read means end of file and returns all the
      // text so far, which is empty for an empty file.
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace util
