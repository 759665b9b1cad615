// A temporary file that is removed when its owner goes out of scope.
//
//   auto tmp = util::TempFile::create("/tmp", "os-archive-");   // /tmp/os-archive-Ab12Cd
//   if (!tmp) return tmp.error();        // "open /tmp/os-archive-XXXXXX: <reason>"
//   util::writeAll(tmp->fd(), data, tmp->path());
//   use(tmp->path());                    // removed on every way out
//
// Create makes a new file exclusively (mode 0600, close-on-exec); Adopt takes
// over a name made otherwise (a hard link, say). A failing removal is ignored.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace util
