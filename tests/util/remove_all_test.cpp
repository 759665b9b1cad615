// Recursive removal: trees, single files, links that must not be followed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "util/remove_all.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh directory from mkdtemp, which replaces the X's in place; the destructor
// removes it with std::filesystem, so anything a failed test leaves behind goes too.
class RemoveAllTest : public ::testing::Test {
 protected:
  RemoveAllTest() {
    std::string tmpl = (fs::temp_directory_path() / "rmall-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~RemoveAllTest() override { fs::remove_all(dir_); }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  // The stream is a temporary, so the file is written and closed before the statement ends.
  void touch(const std::string& rel, const std::string& data = "x") { std::ofstream(p(rel)) << data; }

  std::string dir_;
};

TEST_F(RemoveAllTest, RemovesTreeButNotWhatLinksPointTo) {
  fs::create_directories(p("keep"));
  touch("keep/precious", "gold");
  fs::create_directories(p("img/a/b/c"));
  touch("img/a/f1");
  touch("img/a/b/c/f2");
  for (int i = 0; i < 300; ++i) touch("img/a/b/n" + std::to_string(i));  // several readdir batches
  // These links inside the tree point out of it; removeAll must delete the links themselves and
  // leave keep/precious untouched.
  fs::create_directory_symlink(p("keep"), p("img/a/dirlink"));
  fs::create_symlink(p("keep/precious"), p("img/filelink"));
  ::chmod(p("img/a/b").c_str(), 0500);  // read-only directories are emptied all the same (as root)

  ASSERT_TRUE(util::removeAll(p("img")));
  // symlink_status does not follow links, so even a dangling link left at img would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("img"))));
  std::ifstream in(p("keep/precious"));
  std::string got;
  in >> got;
  EXPECT_EQ(got, "gold");
}

TEST_F(RemoveAllTest, RegularFileAndMissingPathAndLink) {
  touch("plain");
  EXPECT_TRUE(util::removeAll(p("plain")));
  EXPECT_FALSE(fs::exists(p("plain")));
  // A missing path counts as already removed, even when its parents are missing too.
  EXPECT_TRUE(util::removeAll(p("never-there")));
  EXPECT_TRUE(util::removeAll(p("never/there/either")));
  fs::create_directories(p("target"));
  fs::create_directory_symlink(p("target"), p("link"));
  // A link to a directory is removed as a link, and its target stays a directory.
  EXPECT_TRUE(util::removeAll(p("link")));
  EXPECT_TRUE(fs::is_directory(p("target")));
}

TEST_F(RemoveAllTest, FailureNamesOperationAndPath) {
  touch("file");
  // The parent is a regular file, so unlinkat fails with ENOTDIR, which unlike ENOENT above is an
  // error, and the message names both the call and the full path.
  auto st = util::removeAll(p("file/child"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unlinkat " + p("file/child") + ": not a directory");
}

}  // namespace
