// The one write loop of the agent.
#include "util/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "util/syserror.h"

namespace util {

Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes while data remains is reported as EIO instead of looping forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      if (name.empty()) return Error(err, "write: " + errnoText(err));
      return pathError("write", name, err);
    }
    // After a partial write, for example 10 of 100 bytes, only those 10 are dropped and the
    // remaining 90 are written next.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace util
