// The OS-image routes: unpack an uploaded archive into the image store, or
// remove an image from it.
#include "api/upload_os.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "logger/logger.h"
#include "util/lexical_path.h"
#include "util/remove_all.h"
#include "util/targz.h"
#include "util/unique_fd.h"

namespace api {
namespace {

// Where images live (one directory per name) and where uploads are copied
// to while they are unpacked. Fixed; tests point them elsewhere before any
// request is served.
std::string gImageStoreRoot = "/var/lib/olvane/os-images/";
std::string gArchiveTempDir = "/tmp";

void replyError(Response& resp, int status, const std::string& text) { resp.json(status, {{"error", text}}); }

// Names that an upload or a deletion is working on right now. Two requests
// for one name would act on the same directory, so the second is refused;
// different names proceed in parallel.
class BusyNames {
 public:
  bool tryAcquire(const std::string& name) {
    std::lock_guard lock(mu_);
    return names_.insert(name).second;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.erase(name);
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;  // guarded by mu_
};

BusyNames& busyNames() {
  static BusyNames names;
  return names;
}

// Holds a name of BusyNames for one request.
class NameClaim {
 public:
  explicit NameClaim(std::string name) : name_(std::move(name)), held_(busyNames().tryAcquire(name_)) {}
  ~NameClaim() {
    if (held_) busyNames().release(name_);
  }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string name_;
  bool held_;
};

std::string busyText(const std::string& name) {
  return "ОС " + name + " уже загружается или удаляется другим запросом";
}

// The upload's own copy of the archive: a new file in the temp directory,
// removed when this goes out of scope (a failing removal is ignored).
class TempArchive {
 public:
  TempArchive() = default;
  TempArchive(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempArchive(TempArchive&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  TempArchive& operator=(TempArchive&& o) noexcept {
    if (this != &o) {
      remove();
      path_ = std::exchange(o.path_, {});
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  TempArchive(const TempArchive&) = delete;
  ~TempArchive() { remove(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  void remove() {
    fd_ = util::UniqueFd();
    if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
  }

 private:
  std::string path_;
  util::UniqueFd fd_;  // open while the content is written; -1 for a hard link
};

std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[8];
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

// A spilled part on the temp directory's file system becomes the archive
// copy through a hard link under a new name: no data is copied at all.
// link(2) never replaces an existing name, so the name is ours alone. Empty
// when linking is not possible here (another file system, say).
TempArchive linkSpilled(const FormFile& part) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = gArchiveTempDir + "/os-archive-" + randomSuffix() + ".tar.gz";
    if (::link(part.path().c_str(), path.c_str()) == 0) return TempArchive(std::move(path), util::UniqueFd());
    if (errno != EEXIST) break;
  }
  return {};
}

// A new, exclusively created, empty file in the temp directory.
TempArchive createTemp() {
  std::string path = gArchiveTempDir + "/os-archive-XXXXXX";
  util::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return {};
  return TempArchive(std::move(path), std::move(fd));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies the spilled part's file into `out` inside the kernel:
// copy_file_range, or sendfile where that is not offered between these files.
bool copySpilled(int in, int out) {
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

}  // namespace

void uploadOSHandler(Request& req, Response& resp) {
  const std::string* osName = req.form().value("os_name");
  if (!osName || osName->empty()) return replyError(resp, 400, "os_name обязателен");
  if (!util::IsPlainPathElement(*osName)) return replyError(resp, 400, "недопустимое имя ОС");

  auto part = req.form().file("archive");
  if (!part) return replyError(resp, 400, "не удалось получить архив: " + part.error().text());
  const FormFile& archive = **part;

  NameClaim claim(*osName);
  if (!claim.held()) return replyError(resp, 409, busyText(*osName));

  TempArchive temp;
  if (!archive.inMemory()) temp = linkSpilled(archive);
  if (temp.path().empty()) {
    temp = createTemp();
    if (temp.path().empty()) return replyError(resp, 500, "не удалось создать временный файл");
    const bool copied = archive.inMemory() ? writeAll(temp.fd(), archive.data())
                                           : copySpilled(archive.fd(), temp.fd());
    if (!copied) {
      temp.remove();
      return replyError(resp, 500, "не удалось сохранить файл");
    }
  }

  util::Status st = util::ExtractTarGz(temp.path(), gImageStoreRoot + *osName);
  temp.remove();  // before the answer, whatever the outcome
  if (!st) return replyError(resp, 500, "ошибка распаковки: " + st.error().text());

  LOGF("[upload_os] ОС %s успешно загружена и установлена", *osName);
  resp.json(200, {{"message", "ОС загружена"}});
}

void deleteOSHandler(Request& req, Response& resp) {
  const std::string name(req.param("name"));
  if (!util::IsPlainPathElement(name)) return replyError(resp, 400, "недопустимое имя ОС");

  NameClaim claim(name);
  if (!claim.held()) return replyError(resp, 409, busyText(name));

  if (util::Status st = util::RemoveAll(gImageStoreRoot + name); !st) {
    return replyError(resp, 500, "Ошибка удаления: " + st.error().text());
  }
  resp.json(200, {{"message", "ОС удалена"}});
}

namespace testing {

void SetImageStoreRoot(std::string root) { gImageStoreRoot = std::move(root); }
void SetArchiveTempDir(std::string dir) { gArchiveTempDir = std::move(dir); }

}  // namespace testing
}  // namespace api
