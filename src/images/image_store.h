// The OS-image store: one directory per image name under a root, filled from
// a gzip-compressed tar archive, and removed again.
//
//   images::ImageStore store({.root = "/var/lib/olvane/os-images", .tempDir = "/tmp"});
//   auto claim = store.claim("debian12");         // nullopt while another request has it
//   util::Status s = store.install(*claim, images::ArchiveFile{path, fd});
//   //  or store.install(*claim, bytesInMemory);
//   util::Status r = store.remove(*claim);
//
// Names must be one plain path element (util::isPlainPathElement); the
// caller checks that before claiming. Only one install or removal runs per
// name at a time; different names run in parallel. An install unpacks the
// store's own copy of the archive (a hard link when the archive already is a
// file on the temporary directory's file system, else a copy), made in
// `tempDir` and removed before install returns. Error texts are the ones the
// panel sees: "не удалось создать временный файл", "не удалось сохранить
// файл", "ошибка распаковки: <why>", "Ошибка удаления: <why>".
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace images {

struct StoreSettings {
  std::string root = "/var/lib/olvane/os-images";  // one directory per image
  std::string tempDir = "/tmp";                    // the archive copies
};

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

  explicit ImageStore(StoreSettings settings);
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // The name for one install or removal; nullopt while another one holds it.
  std::optional<Claim> claim(const std::string& name);

  // Unpacks the archive into "<root>/<name>", over what is there.
  [[nodiscard]] util::Status install(const Claim& claim, std::string_view archiveBytes);
  [[nodiscard]] util::Status install(const Claim& claim, const ArchiveFile& archive);

  // Removes "<root>/<name>" with everything in it; a name that does not
  // exist is removed already.
  [[nodiscard]] util::Status remove(const Claim& claim);

  // "ОС <name> уже загружается или удаляется другим запросом".
  static std::string busyText(std::string_view name);

 private:
  util::Status unpack(const Claim& claim, const std::string& archivePath);
  std::string dirOf(const Claim& claim) const;  // "<root>/<name>"

  const StoreSettings settings_;
  std::mutex mu_;
  std::set<std::string, std::less<>> busy_;  // guarded by mu_: names claimed
};

}  // namespace images
