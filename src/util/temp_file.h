// A temporary file that is removed when its owner goes out of scope.
//
//   auto tmp = util::TempFile::create("/tmp", "os-archive-");   // /tmp/os-archive-Ab12Cd
//   if (!tmp) return tmp.error();        // "open /tmp/os-archive-XXXXXX: <reason>"
//   util::writeAll(tmp->fd(), data, tmp->path());
//   use(tmp->path());                    // removed on every way out
//
// Create makes a new file exclusively (mode 0600, close-on-exec) and holds an
// exclusive flock(2) on it while it is open, so that another process can
// tell a file in use from one that a crashed process left behind
// (removeAbandonedFiles). Adopt takes over a name made otherwise (a hard
// link, say). A failing removal is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace util {

class TempFile {
 public:
  TempFile() = default;
  // Creates "<dir>/<prefix>XXXXXX" with a unique ending, open read-write.
  [[nodiscard]] static Result<TempFile> create(std::string_view dir, std::string_view prefix);
  // Owns `path` (and `fd`, when open) from now on.
  static TempFile adopt(std::string path, UniqueFd fd = UniqueFd()) { return TempFile(std::move(path), std::move(fd)); }

  ~TempFile() { remove(); }
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // "" once removed or for an empty owner.
  const std::string& path() const { return path_; }
  // The open descriptor, or -1.
  int fd() const { return fd_.get(); }
  // Closes the descriptor and removes the file now.
  void remove();

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  UniqueFd fd_;
};

// Removes the regular files in `dir` whose names begin with `prefix` and that
// no process holds open under a lock: what TempFile owners that crashed left
// behind. Files in use are left alone. Returns the paths removed.
std::vector<std::string> removeAbandonedFiles(const std::string& dir, std::string_view prefix);

// Whether `fd` still is the file at `path` (the same inode on the same device).
bool isFileAt(int fd, const std::string& path);

}  // namespace util
