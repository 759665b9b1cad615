// The image store: installs through a staging directory (an image is never
// half-written, a failed install changes nothing), the merge rule, limits,
// the free-space reserve, and the leftovers of crashed installs.
#include "images/image_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/archives.h"
#include "util/temp_file.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using testsupport::makeArchive;
using testsupport::treeOf;

namespace {

// Draws n bytes from a Mersenne Twister seeded with `seed`, keeping the low 8 bits of each draw.
// The same seed always gives the same bytes, and random bytes compress poorly, so an archive
// holding them stays about as large as the data.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Collects the entries directly under root whose names images::isStagingName accepts. The
// error_code form of directory_iterator gives an empty range when root is missing instead of
// throwing, so this can be called before the store has created root.
std::vector<std::string> stagingDirs(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    if (images::isStagingName(e.path().filename().string())) found.push_back(e.path().string());
  }
  return found;
}

// Each test gets a fresh mkdtemp directory: "store" becomes the store root and "tmp" its temporary
// directory. TearDown removes the whole directory, including anything a failing test leaves
// behind.
class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "image-store-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so on success tmpl holds the created path.
    // The ASSERT stops SetUp before any path is built from a failed template.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/store";
    temp_ = dir_ + "/tmp";
    // Only the temporary directory is created here. Root is left for the store to create, and
    // ArchiveCopyKeepsTheReserveFree checks that a refused install never creates it.
    fs::create_directories(temp_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Designated initializers set only root and tempDir, so every other setting keeps its default
  // unless a test overrides it.
  images::StoreSettings settings() const { return {.root = root_, .tempDir = temp_}; }

  // Claims the name first and then installs with both the archive's path and an open descriptor.
  // The UniqueFd closes the descriptor when this returns, whatever install did.
  util::Status install(images::ImageStore& store, const std::string& name, const std::string& archive) {
    auto claim = store.claim(name);
    EXPECT_TRUE(claim);
    // When `archive` is a FIFO, this open blocks until a writer opens the other end.
    // NothingIsVisibleHalfWritten depends on that, because it calls install on another thread.
    util::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    return store.install(*claim, images::ArchiveFile{archive, fd.get()});
  }

  // An image "debian" with nested directories, a directory of mode 0700
  // and a stray file.
  void makeImage() {
    // A separate store instance builds the baseline image, so each test's own store starts with
    // the image already on disk.
    images::ImageStore store(settings());
    ASSERT_TRUE(install(store, "debian",
                        makeArchive(dir_ + "/first.tar.gz", {{"etc/", ""},
                                                              {"etc/hostname", "old\n"},
                                                              {"boot/", ""},
                                                              {"boot/vmlinuz", randomBytes(300000, 1)},
                                                              {"stray", "stays"}})));
    // The mode is changed after the install, and it becomes the 448 (0700) that
    // SuccessfulInstallMergesIntoTheImage expects an existing directory to keep.
    fs::permissions(root_ + "/debian/etc", fs::perms::owner_all);
  }

  // root_ and temp_ both lie inside dir_, so TearDown's remove_all on dir_ cleans up both.
  std::string dir_, root_, temp_;
};

TEST_F(ImageStoreTest, FailedInstallLeavesTheImageExactlyAsItWas) {
  makeImage();
  // This snapshot of the whole image is compared after every failed case below, so a case that
  // touched even one file would show up.
  const auto before = treeOf(root_ + "/debian");
  const std::string img = root_ + "/debian";

  // A good archive cut short in the middle of a large file.
  const std::string whole = makeArchive(dir_ + "/whole.tar.gz", {{"etc/hostname", "new\n"},
                                                                  {"boot/vmlinuz", randomBytes(2 << 20, 2)}});
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Keeping the first half of the bytes cuts inside the 2 MiB random file, because that file makes
  // up nearly all of the archive.
  const std::string cut = dir_ + "/cut.tar.gz";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const std::string notGzip = dir_ + "/plain.txt";
  std::ofstream(notGzip) << "just text";

  struct Case {
    const char* what;
    std::string archive;
    images::StoreSettings settings;
    // The expected texts name paths under the image and root_, not under a staging directory.
    std::string want;  // the whole text, or "" to check the prefix only
  } cases[] = {
      {"cut short", cut, settings(), ""},
      {"not gzip", notGzip, settings(), "ошибка распаковки: gzip: invalid header"},
      {"escape after good files",
       makeArchive(dir_ + "/escape.tar.gz", {{"etc/hostname", "new\n"}, {"../x", "out"}}), settings(),
       "ошибка распаковки: недопустимый путь в архиве: " + root_ + "/x"},
      {"a file where the image has a directory",
       makeArchive(dir_ + "/file-on-dir.tar.gz", {{"etc/hostname", "new\n"}, {"boot", "a file"}}), settings(),
       "ошибка распаковки: open " + img + "/boot: is a directory"},
      {"a directory where the image has a file",
       makeArchive(dir_ + "/dir-on-file.tar.gz", {{"etc/hostname", "new\n"}, {"stray/", ""}}), settings(),
       "ошибка распаковки: mkdir " + img + "/stray: not a directory"},
      {"too many entries",
       makeArchive(dir_ + "/many.tar.gz", {{"etc/hostname", "new\n"}, {"a", "1"}, {"b", "2"}, {"c", "3"}}),
       [&] {
         // The immediately invoked lambda lets a case carry its own modified settings. With a
         // limit of 3, the four entries in this archive are one too many.
         auto s = settings();
         s.imageMaxEntries = 3;
         return s;
       }(),
       "ошибка распаковки: в архиве больше 3 записей (image_max_entries)"},
      {"files too large",
       makeArchive(dir_ + "/large.tar.gz", {{"etc/hostname", "new\n"}, {"a", std::string(600, 'a')}}),
       [&] {
         // The two files hold 4 + 600 = 604 bytes, which is just over the 600-byte limit.
         auto s = settings();
         s.imageMaxBytes = 600;
         return s;
       }(),
       "ошибка распаковки: файлы образа больше 600 байт (image_max_bytes)"},
  };
  // Each case gets a new store built from its own settings, and every case targets the same
  // existing image "debian".
  for (auto& c : cases) {
    images::ImageStore store(c.settings);
    util::Status st = install(store, "debian", c.archive);
    ASSERT_FALSE(st.ok()) << c.what;
    // rfind(prefix, 0) == 0 is a starts-with test. It is the only text check for the truncated
    // archive, whose want is empty.
    EXPECT_EQ(st.error().text().rfind("ошибка распаковки: ", 0), 0u) << c.what << ": " << st.error().text();
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().text(), c.want) << c.what;
    }
    // After each failure, three things must hold: the image is byte-for-byte and mode-for-mode
    // unchanged, no staging directory is left behind, and the escaping entry wrote nothing to
    // root_/x.
    EXPECT_EQ(treeOf(img), before) << c.what;
    EXPECT_EQ(stagingDirs(root_), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(root_ + "/x")) << c.what;
  }
  // The store must have removed any archive copy it made in the temporary directory.
  EXPECT_TRUE(fs::is_empty(temp_));

  // A new name that fails is not created at all.
  images::ImageStore store(settings());
  // A failed install under a name that has no image yet must not create the image at all.
  EXPECT_FALSE(install(store, "fresh", cut).ok());
  EXPECT_FALSE(fs::exists(root_ + "/fresh"));
  EXPECT_EQ(stagingDirs(root_), std::vector<std::string>{});
}

TEST_F(ImageStoreTest, SuccessfulInstallMergesIntoTheImage) {
  makeImage();
  const std::string img = root_ + "/debian";
  // The link points to a path that does not exist. After the install, "link" must be a regular
  // file and "outside" must still be absent, which shows the archive's file replaced the link
  // rather than writing through it.
  fs::create_symlink(dir_ + "/outside", img + "/link");  // replaced, never followed
  const std::string kernel = randomBytes(500000, 3);
  images::ImageStore store(settings());
  ASSERT_TRUE(install(store, "debian",
                      makeArchive(dir_ + "/second.tar.gz", {{"etc/", ""},
                                                             {"etc/hostname", "new\n"},
                                                             {"etc/cloud/cloud.cfg", "x: 1\n"},
                                                             {"boot/vmlinuz", kernel},
                                                             {"link", "a file now"},
                                                             {"usr/", ""}}))
                  .ok());
  // In treeOf's strings the mode is decimal: 420 is 0644, and 448 is 0700.
  auto tree = treeOf(img);
  EXPECT_EQ(tree["etc/hostname"], "file 420 new\n");  // 0644 less the default umask
  EXPECT_EQ(tree["etc/cloud/cloud.cfg"], "file 420 x: 1\n");
  EXPECT_EQ(tree["boot/vmlinuz"], "file 420 " + kernel);
  // "stray" comes only from the first archive, and it surviving shows that an install merges into
  // the image rather than replacing it.
  EXPECT_EQ(tree["stray"], "file 420 stays");
  EXPECT_EQ(tree["etc"], "dir 448");  // an existing directory keeps its mode (0700)
  EXPECT_EQ(tree["link"], "file 420 a file now");
  // A directory entry that is new to the image appears too, even though the archive gives it no
  // files.
  EXPECT_TRUE(fs::is_directory(img + "/usr"));
  EXPECT_FALSE(fs::exists(dir_ + "/outside"));
  EXPECT_EQ(stagingDirs(root_), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(temp_));
}

// While an install is unpacking, its files are only in the staging
// directory: the image (new or old) shows nothing half-written. The archive
// is a FIFO that the test feeds in two halves.
TEST_F(ImageStoreTest, NothingIsVisibleHalfWritten) {
  makeImage();
  // With 4 MiB of random data, the first half of the archive ends well inside the file, so that
  // file is still partial while the test checks.
  const std::string kernel = randomBytes(4 << 20, 4);
  const std::string archive = makeArchive(dir_ + "/big.tar.gz", {{"boot/vmlinuz", kernel}});
  std::string bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto oldTree = treeOf(root_ + "/debian");
  // The same steps run once for an existing image and once for a new name.
  for (const std::string name : {"debian", "fresh"}) {
    const std::string fifo = dir_ + "/feed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    images::ImageStore store(settings());
    // This starts as an error, so an installer that never assigned a result would count as a
    // failure.
    util::Status result = util::Error("not run");
    // The installer's open of the FIFO blocks until the write end below is opened.
    std::thread installer([&] { result = install(store, name, fifo); });
    util::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(w);
    // A write to a pipe blocks until the reader drains it, so this returning means the installer
    // has consumed the first half of the archive.
    ASSERT_EQ(::write(w.get(), bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));

    // Wait until part of the file is in the staging directory.
    bool partial = false;
    // The test polls for up to 500 × 10 ms, which is about 5 s.
    for (int i = 0; i < 500 && !partial; ++i) {
      for (const auto& s : stagingDirs(root_)) {
        std::error_code ec;
        partial = partial || fs::file_size(s + "/boot/vmlinuz", ec) > 0;
      }
      if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(partial) << name;
    // While the file is half-written, the existing image must match its old snapshot, and a new
    // name must not exist at all.
    if (name == "debian") {
      EXPECT_EQ(treeOf(root_ + "/debian"), oldTree);
    } else {
      EXPECT_FALSE(fs::exists(root_ + "/fresh"));
    }

    ASSERT_EQ(::write(w.get(), bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2),
              static_cast<ssize_t>(bytes.size() - bytes.size() / 2));
    // Assigning an empty UniqueFd closes the write end, and that close is what gives the installer
    // end-of-file.
    w = util::UniqueFd();
    // The join comes before result is read, because the thread writes result.
    installer.join();
    EXPECT_TRUE(result.ok()) << name << ": " << result.error().text();
    EXPECT_TRUE(treeOf(root_ + "/" + name)["boot/vmlinuz"] == "file 420 " + kernel) << name;
    fs::remove(fifo);
  }
}

TEST_F(ImageStoreTest, RefusedBeforeAnythingWhenTheReserveIsNotFree) {
  makeImage();
  const auto before = treeOf(root_);
  auto s = settings();
  // No real file system has 2^60 bytes free, so the reserve check must refuse the install. A
  // percent of 0 leaves minBytes as the only condition.
  s.minFree = {.minBytes = uint64_t{1} << 60, .percent = 0};
  images::ImageStore store(s);
  util::Status st = install(store, "debian", makeArchive(dir_ + "/a.tar.gz", {{"etc/hostname", "new\n"}}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "ошибка распаковки: на файловой системе хранилища должно оставаться не меньше " +
                                   std::to_string(uint64_t{1} << 60) + " байт свободного места (store_min_free)");
  // The whole root is compared, not just the image, so a staging directory created before the
  // refusal would also fail the test.
  EXPECT_EQ(treeOf(root_), before);
}

// The archive copy needs room on the temporary directory's file system too.
TEST_F(ImageStoreTest, ArchiveCopyKeepsTheReserveFree) {
  auto s = settings();
  s.minFree = {.minBytes = uint64_t{1} << 60, .percent = 0};
  images::ImageStore store(s);
  auto claim = store.claim("img");
  // This overload takes the archive as bytes in memory, so it must be copied to the temporary
  // directory first. That copy is what the reserve refuses.
  util::Status st = store.install(*claim, std::string_view("\x1f\x8b not really"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "не удалось сохранить файл");
  // Neither the copy nor the store root may be left behind after the refusal.
  EXPECT_TRUE(fs::is_empty(temp_));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ImageStoreTest, LongestNameInstalls) {
  // 255 bytes is the longest name the name rule accepts.
  const std::string name(255, 'n');
  images::ImageStore store(settings());
  ASSERT_TRUE(install(store, name, makeArchive(dir_ + "/a.tar.gz", {{"f", "x"}})).ok());
  EXPECT_EQ(treeOf(root_ + "/" + name)["f"], "file 420 x");
}

// What a crash leaves is removed at start-up; what a running install holds,
// and everything else, is not.
TEST_F(ImageStoreTest, LeftoversOfACrashAreRemoved) {
  makeImage();
  // This is a staging directory with 16 hex digits, no lock and half a file in it, which is what a
  // crashed install leaves.
  const std::string abandoned = root_ + "/.debian.staging-0123456789abcdef";
  fs::create_directories(abandoned + "/boot");
  std::ofstream(abandoned + "/boot/vmlinuz") << "half";
  // The exclusive flock is held on an open descriptor for the rest of the test, so removeLeftovers
  // must leave this directory in place.
  const std::string held = root_ + "/.other.staging-fedcba9876543210";
  fs::create_directories(held);
  util::UniqueFd holder(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  // The suffix here is not hexadecimal, so the name does not match the staging pattern and must
  // stay.
  fs::create_directories(root_ + "/.x.staging-nothex0123456789");
  std::ofstream(temp_ + "/olvane-archive-abcdef.tar.gz") << "left by a crash";
  std::ofstream(temp_ + "/unrelated") << "not ours";
  // This temporary file has the archive prefix but is still held open through `live`, and it must
  // survive.
  auto live = util::TempFile::create(temp_, images::kArchivePrefix);
  ASSERT_TRUE(live);

  images::ImageStore store(settings());
  std::vector<std::string> removed = store.removeLeftovers();
  // The list is sorted because the order in which leftovers are found and removed is not fixed.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{abandoned, temp_ + "/olvane-archive-abcdef.tar.gz"}));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(root_ + "/.x.staging-nothex0123456789"));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(temp_ + "/unrelated"));
  EXPECT_EQ(treeOf(root_ + "/debian")["stray"], "file 420 stays");
}

}  // namespace
