// The OS-image store: claims on names, the archive copy, unpacking, removal.
#include "images/image_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

#include "images/targz.h"
#include "util/remove_all.h"
#include "util/temp_file.h"
#include "util/write_all.h"

namespace images {
namespace {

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

// A file on the temp directory's file system becomes the archive copy
// through a hard link under a new name: no data is copied at all. link(2)
// never replaces an existing name, so the name is ours alone. Empty when
// linking is not possible here (another file system, say).
util::TempFile linkInto(const std::string& tempDir, const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string link = tempDir + "/os-archive-" + randomSuffix() + ".tar.gz";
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

const util::Error kNoTempFile("не удалось создать временный файл");
const util::Error kNotSaved("не удалось сохранить файл");

}  // namespace

ImageStore::ImageStore(StoreSettings settings) : settings_(std::move(settings)) {}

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
  auto temp = util::TempFile::create(settings_.tempDir, "os-archive-");
  if (!temp) return kNoTempFile;
  if (!util::writeAll(temp->fd(), archiveBytes)) return kNotSaved;
  return unpack(claim, temp->path());
}

util::Status ImageStore::install(const Claim& claim, const ArchiveFile& archive) {
  util::TempFile copy = linkInto(settings_.tempDir, archive.path);
  if (copy.path().empty()) {
    auto temp = util::TempFile::create(settings_.tempDir, "os-archive-");
    if (!temp) return kNoTempFile;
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
  util::Status st = ExtractTarGz(archivePath, dirOf(claim));
  if (!st) return util::Error("ошибка распаковки: " + st.error().text());
  return {};
}

util::Status ImageStore::remove(const Claim& claim) {
  if (util::Status st = util::removeAll(dirOf(claim)); !st) {
    return util::Error(st.error().code(), "Ошибка удаления: " + st.error().text());
  }
  return {};
}

}  // namespace images
