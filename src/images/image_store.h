// The OS-image store: one directory per image name under a root, filled from
// a gzip-compressed tar archive, and removed again.
//
//   images::ImageStore store({.root = "/var/lib/olvane/os-images", .tempDir = "/tmp"});
//   store.removeLeftovers();                       // at start-up: what a crash left
//   auto claim = store.claim("debian12");         // nullopt while another request has it
//   util::Status s = store.install(*claim, images::ArchiveFile{path, fd});
//   //  or store.install(*claim, bytesInMemory);
//   util::Status r = store.remove(*claim);
//
// Names must be valid image names (image_name.h); the caller checks that
// before claiming. Only one install or removal runs per name at a time;
// different names run in parallel. An install unpacks the store's own copy
// of the archive (a hard link when the archive already is a file on the
// temporary directory's file system, else a copy), made in `tempDir` and
// removed before install returns.
//
// An install never leaves an image half-written: the archive is unpacked
// into a staging directory ".<name>.staging-<random>" beside the image, and
// only when that succeeded is its content moved into the image directory,
// entry by entry with rename(2): files of the archive replace files of the
// same name, directories merge, other files stay, and no file is ever seen
// half-written. Any failure removes the staging directory alone, so the
// image is exactly as before. Unpacking stops at the settings' limits and
// before the store's file system would keep less than `minFree` free.
//
// Error texts are the ones the panel sees: "не удалось создать временный
// файл", "не удалось сохранить файл", "ошибка распаковки: <why>", "Ошибка
// удаления: <why>".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "images/store_metrics.h"
#include "util/disk_space.h"
#include "util/result.h"

namespace images {

struct StoreSettings {
  std::string root = "/var/lib/olvane/os-images";  // one directory per image
  std::string tempDir = "/tmp";                    // the archive copies
  uint64_t imageMaxBytes = 256ull << 30;           // sizes of one archive's files
  uint64_t imageMaxEntries = 1'000'000;            // entries of one archive
  // Free space kept on the store's file system, and on the temporary
  // directory's for the archive copies.
  util::DiskReserve minFree{.minBytes = 2ull << 30, .percent = 5};
};

// Names of the archive copies in `tempDir`.
inline constexpr std::string_view kArchivePrefix = "olvane-archive-";

// An archive that is already a file: its path and an open descriptor to read
// it through (neither is taken over).
struct ArchiveFile {
  std::string path;
  int fd = -1;
};

class ImageStore {
 public:
  // Holds one name of the store until it goes out of scope.
  class Claim {
   public:
    Claim(Claim&& o) noexcept : store_(std::exchange(o.store_, nullptr)), name_(std::move(o.name_)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    const std::string& name() const { return name_; }

   private:
    friend class ImageStore;
    Claim(ImageStore* store, std::string name) : store_(store), name_(std::move(name)) {}
    ImageStore* store_;
    std::string name_;
  };

  // With `metrics`, every unpacking is counted (bytes written, time taken).
  explicit ImageStore(StoreSettings settings, std::shared_ptr<StoreMetrics> metrics = nullptr);
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  const StoreSettings& settings() const { return settings_; }

  // The name for one install or removal; nullopt while another one holds it.
  std::optional<Claim> claim(const std::string& name);

  // Unpacks the archive into "<root>/<name>", over what is there.
  [[nodiscard]] util::Status install(const Claim& claim, std::string_view archiveBytes);
  [[nodiscard]] util::Status install(const Claim& claim, const ArchiveFile& archive);

  // Removes "<root>/<name>" with everything in it; a name that does not
  // exist is removed already.
  [[nodiscard]] util::Status remove(const Claim& claim);

  // Removes the staging directories in the root and the archive copies in
  // the temporary directory that no running install holds (a crash left
  // them). Returns their paths.
  std::vector<std::string> removeLeftovers();

  // "ОС <name> уже загружается или удаляется другим запросом".
  static std::string busyText(std::string_view name);

  // The counters of the routes that use this store; null when not counted.
  StoreMetrics* metrics() const { return metrics_.get(); }

 private:
  util::Status unpack(const Claim& claim, const std::string& archivePath);
  std::string dirOf(const Claim& claim) const;  // "<root>/<name>"

  const StoreSettings settings_;
  const std::shared_ptr<StoreMetrics> metrics_;
  std::mutex mu_;
  std::set<std::string, std::less<>> busy_;  // guarded by mu_: names claimed
};

// Whether `name` is one of the store's staging directories.
bool isStagingName(std::string_view name);

}  // namespace images
