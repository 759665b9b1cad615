// The OS-image store: claims on names, the archive copy, unpacking through a
// staging directory, removal, and the leftovers of crashed installs.
#include "images/image_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "images/targz.h"
#include "util/dir_names.h"
#include "util/make_dirs.h"
#include "util/remove_all.h"
#include "util/syserror.h"
#include "util/temp_file.h"
#include "util/unique_fd.h"
#include "util/write_all.h"

namespace images {

using util::Error;
using util::pathError;
using util::Status;
using util::UniqueFd;

namespace {

constexpr std::string_view kStagingMark = ".staging-";
constexpr size_t kSuffixLength = 16;  // hex digits of the random part

std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[kSuffixLength / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  std::string s;
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// A file on the temp directory's file system becomes the archive copy
// through a hard link under a new name: no data is copied at all. link(2)
// never replaces an existing name, so the name is ours alone. Empty when
// linking is not possible here (another file system, say).
util::TempFile linkInto(const std::string& tempDir, const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string link = tempDir + "/" + std::string(kArchivePrefix) + randomSuffix() + ".tar.gz";
    if (::link(path.c_str(), link.c_str()) == 0) return util::TempFile::adopt(std::move(link));
    if (errno != EEXIST) break;
  }
  return {};
}

// Copies the file `in` into `out` inside the kernel: copy_file_range, or
// sendfile where that is not offered between these files.
bool copyFile(int in, int out) {
  loff_t off = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, &off, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (off == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return false;
  }
  for (;;) {
    ssize_t n = ::sendfile(out, in, &off, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

const Error kNoTempFile("не удалось создать временный файл");
const Error kNotSaved("не удалось сохранить файл");

Error unpackError(const Error& e) { return Error(e.code(), "ошибка распаковки: " + e.text()); }

// Takes the exclusive lock of `fd` without waiting; false when another
// process holds it.
bool tryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Moves `name` from `from` to `to`, where nothing of that name exists.
bool moveNew(int from, int to, const std::string& name) {
  if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;  // a file system without RENAME_NOREPLACE:
  struct stat st {};                  // nothing was there a moment ago
  if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from, name.c_str(), to, name.c_str()) == 0;
}

// Merges the directory `src` into the directory `dst` (named `dstPath` in
// errors): what `dst` lacks moves over whole, a file replaces the file of
// the same name, a directory merges into the directory of the same name.
// With `act` false nothing moves: the walk only finds what would fail (a
// file where the archive has a directory, or the other way round), so that
// a failing merge changes nothing.
Status merge(int src, int dst, const std::string& dstPath, bool act) {
  auto names = util::listNames(src, dstPath);
  if (!names) return std::move(names).error();
  for (const std::string& name : *names) {
    const std::string path = dstPath + "/" + name;
    struct stat s {}, d {};
    if (::fstatat(src, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return pathError("stat", path, errno);
    if (::fstatat(dst, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return pathError("stat", path, errno);
      if (act && !moveNew(src, dst, name)) return pathError("rename", path, errno);
      continue;
    }
    if (!S_ISDIR(s.st_mode)) {
      // A link or anything else in the image is replaced, never followed.
      if (S_ISDIR(d.st_mode)) return pathError("open", path, EISDIR);
      if (act && ::renameat(src, name.c_str(), dst, name.c_str()) != 0) return pathError("rename", path, errno);
      continue;
    }
    if (!S_ISDIR(d.st_mode)) return pathError("mkdir", path, ENOTDIR);
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd subSrc(::openat(src, name.c_str(), kDirFlags));
    if (!subSrc) return pathError("open", path, errno);
    UniqueFd subDst(::openat(dst, name.c_str(), kDirFlags));
    if (!subDst) return pathError("open", path, errno);
    if (Status st = merge(subSrc.get(), subDst.get(), path, act); !st) return st;
  }
  return {};
}

// The staging directory of one install, locked while it exists so that
// removeLeftovers of another process leaves it alone; removed with its
// content on every way out unless it became the image.
class Staging {
 public:
  static util::Result<Staging> make(const std::string& root, const std::string& name) {
    // ".<name>.staging-<random>" must stay a valid file name.
    constexpr size_t kRoom = 255 - 1 - kStagingMark.size() - kSuffixLength;
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path = root;
      path.append(".").append(name.substr(0, kRoom)).append(kStagingMark).append(randomSuffix());
      if (::mkdir(path.c_str(), 0755) != 0) {
        if (errno == EEXIST) continue;
        return pathError("mkdir", path, errno);
      }
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd && ::flock(fd.get(), LOCK_EX) == 0 && util::isFileAt(fd.get(), path)) {
        return Staging(std::move(path), std::move(fd));
      }
      // Swept away by another process before the lock: make another.
    }
    return Error("mkdir " + root + ": no unique staging directory");
  }

  Staging(Staging&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (!path_.empty()) (void)util::removeAll(path_);
    // The lock goes with the descriptor, after the removal.
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // It has become the image directory: nothing to remove.
  void becameImage() { path_.clear(); }

 private:
  Staging(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

// Moves what `staging` holds into the image directory `dir`.
Status commit(Staging& staging, const std::string& dir) {
  // A new image: the staging directory becomes it, in one step.
  if (::renameat2(AT_FDCWD, staging.path().c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) {
    staging.becameImage();
    return {};
  }
  if (errno == EINVAL) {  // no RENAME_NOREPLACE here
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && ::rename(staging.path().c_str(), dir.c_str()) == 0) {
      staging.becameImage();
      return {};
    }
  } else if (errno != EEXIST && errno != ENOTEMPTY) {
    return pathError("rename", dir, errno);
  }
  UniqueFd image(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!image) return pathError("mkdir", dir, errno == ELOOP ? ENOTDIR : errno);
  if (Status s = merge(staging.fd(), image.get(), dir, false); !s) return s;
  return merge(staging.fd(), image.get(), dir, true);
}

}  // namespace

bool isStagingName(std::string_view name) {
  if (name.size() < 2 + kStagingMark.size() + kSuffixLength || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kSuffixLength);
  if (name.substr(name.size() - kSuffixLength - kStagingMark.size(), kStagingMark.size()) != kStagingMark) {
    return false;
  }
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ImageStore::ImageStore(StoreSettings settings, std::shared_ptr<StoreMetrics> metrics)
    : settings_(std::move(settings)), metrics_(std::move(metrics)) {}

ImageStore::Claim::~Claim() {
  if (!store_) return;
  std::lock_guard lock(store_->mu_);
  store_->busy_.erase(name_);
}

std::optional<ImageStore::Claim> ImageStore::claim(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!busy_.insert(name).second) return std::nullopt;
  return Claim(this, name);
}

std::string ImageStore::busyText(std::string_view name) {
  return "ОС " + std::string(name) + " уже загружается или удаляется другим запросом";
}

util::Status ImageStore::install(const Claim& claim, std::string_view archiveBytes) {
  auto temp = util::TempFile::create(settings_.tempDir, kArchivePrefix);
  if (!temp) return kNoTempFile;
  util::SpaceBudget space(temp->fd(), settings_.minFree);
  if (!space.take(archiveBytes.size())) return kNotSaved;
  if (!util::writeAll(temp->fd(), archiveBytes)) return kNotSaved;
  return unpack(claim, temp->path());
}

util::Status ImageStore::install(const Claim& claim, const ArchiveFile& archive) {
  util::TempFile copy = linkInto(settings_.tempDir, archive.path);
  if (copy.path().empty()) {
    auto temp = util::TempFile::create(settings_.tempDir, kArchivePrefix);
    if (!temp) return kNoTempFile;
    struct stat st {};
    util::SpaceBudget space(temp->fd(), settings_.minFree);
    if (::fstat(archive.fd, &st) != 0 || !space.take(static_cast<uint64_t>(st.st_size))) return kNotSaved;
    if (!copyFile(archive.fd, temp->fd())) return kNotSaved;
    copy = std::move(*temp);
  }
  return unpack(claim, copy.path());
}

std::string ImageStore::dirOf(const Claim& claim) const {
  std::string dir = settings_.root;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + claim.name();
}

util::Status ImageStore::unpack(const Claim& claim, const std::string& archivePath) {
  const std::string dir = dirOf(claim);
  const std::string root = dir.substr(0, dir.size() - claim.name().size());  // ends in "/"
  if (Status s = util::makeDirs(root, 0755); !s) return unpackError(s.error());

  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return unpackError(pathError("open", root, errno));
  util::SpaceBudget space(rootFd.get(), settings_.minFree);
  if (Status s = space.check(); !s) {
    return unpackError(s.error().code() == ENOSPC ? Error(ENOSPC, belowReserveText(space.reserveBytes()))
                                                  : s.error());
  }

  auto staging = Staging::make(root, claim.name());
  if (!staging) return unpackError(staging.error());
  const ExtractLimits limits{.maxEntries = settings_.imageMaxEntries,
                             .maxBytes = settings_.imageMaxBytes,
                             .reserve = settings_.minFree,
                             .shownDest = dir};
  const auto start = std::chrono::steady_clock::now();
  uint64_t written = 0;
  Status extracted = ExtractTarGz(archivePath, staging->path(), limits, &written);
  if (metrics_) metrics_->extracted(written, std::chrono::steady_clock::now() - start);
  if (!extracted) return unpackError(extracted.error());
  if (Status s = commit(*staging, dir); !s) return unpackError(s.error());
  return {};
}

util::Status ImageStore::remove(const Claim& claim) {
  if (util::Status st = util::removeAll(dirOf(claim)); !st) {
    return util::Error(st.error().code(), "Ошибка удаления: " + st.error().text());
  }
  return {};
}

std::vector<std::string> ImageStore::removeLeftovers() {
  std::vector<std::string> removed;
  std::string root = settings_.root;
  if (root.empty() || root.back() != '/') root += '/';
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootFd) {
    auto names = util::listNames(rootFd.get(), root);
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      if (!isStagingName(name)) continue;
      const std::string path = root + name;
      UniqueFd dir(::openat(rootFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir || !tryLock(dir.get()) || !util::isFileAt(dir.get(), path)) continue;  // in use
      if (util::removeAll(path)) removed.push_back(path);
    }
  }
  for (std::string& path : util::removeAbandonedFiles(settings_.tempDir, kArchivePrefix)) {
    removed.push_back(std::move(path));
  }
  return removed;
}

}  // namespace images
