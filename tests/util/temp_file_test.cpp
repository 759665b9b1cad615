// Temporary files: locked while their owner has them, and the sweep of the
// ones that no owner holds any more.
#include "util/temp_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "temp-file-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempFileTest, HeldFilesAreLockedAndRemovedWithTheirOwner) {
  std::string path;
  {
    auto t = util::TempFile::create(dir_, "p-");
    ASSERT_TRUE(t) << t.error().text();
    path = t->path();
    EXPECT_EQ(path.rfind(dir_ + "/p-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another open file description cannot take the lock.
    int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempFileTest, AbandonedFilesAreRemovedOthersStay) {
  auto live = util::TempFile::create(dir_, "olvane-upload-");
  ASSERT_TRUE(live);
  // A hard link to a held file is held too (the spilled part and the store's
  // archive link share one file).
  const std::string linked = dir_ + "/olvane-upload-link";
  ASSERT_EQ(::link(live->path().c_str(), linked.c_str()), 0);
  std::ofstream(dir_ + "/olvane-upload-abc123") << "left by a crash";
  std::ofstream(dir_ + "/olvane-uploadX") << "another name";
  std::ofstream(dir_ + "/multipart-123") << "another program's";
  fs::create_directory(dir_ + "/olvane-upload-dir");
  fs::create_symlink(dir_ + "/multipart-123", dir_ + "/olvane-upload-symlink");

  std::vector<std::string> removed = util::removeAbandonedFiles(dir_, "olvane-upload-");
  EXPECT_EQ(removed, std::vector<std::string>{dir_ + "/olvane-upload-abc123"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  const std::string liveName = fs::path(live->path()).filename().string();
  std::vector<std::string> want = {"multipart-123",     "olvane-upload-dir", "olvane-upload-link",
                                   "olvane-upload-symlink", "olvane-uploadX",    liveName};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);

  EXPECT_EQ(util::removeAbandonedFiles(dir_ + "/missing", "x"), std::vector<std::string>{});
}

}  // namespace
