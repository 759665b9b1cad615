// Uploads against small file systems: a gzip bomb stops at the store's
// free-space reserve, and a spilled part at the temporary directory's. Each
// file system is a tmpfs mounted by the test in a mount namespace of its
// own, so nothing of the host is touched.
#include <curl/curl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes.h"
#include "api/server.h"
#include "images/image_store.h"
#include "support/archives.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

struct Reply {
  long status = 0;
  std::string body;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

Reply upload(uint16_t port, const std::string& osName, const std::string& archivePath) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* name = curl_mime_addpart(mime);
  curl_mime_name(name, "os_name");
  curl_mime_data(name, osName.c_str(), CURL_ZERO_TERMINATED);
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "archive");
  curl_mime_filedata(file, archivePath.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload_os";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  return r;
}

uint64_t freeBytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

class UploadLimits : public ::testing::Test {
 protected:
  // A mount namespace for this test process: the server threads started
  // later on this thread share it, nothing else sees its mounts.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0) {
      namespaceError_ = std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) namespaceError_ = std::strerror(errno);
  }

  void SetUp() override {
    if (!namespaceError_.empty()) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a mount namespace: " << namespaceError_;
      FAIL() << "no mount namespace: " << namespaceError_;
    }
    std::string tmpl = (fs::temp_directory_path() / "upload-limits-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = dir_ + "/store";
    spill_ = dir_ + "/spill";
    mountTmpfs(store_, "64m");
    mountTmpfs(spill_, "48m");
    tmpdir_ = std::make_unique<testsupport::EnvVar>("TMPDIR", spill_);
    auto store = std::make_shared<images::ImageStore>(images::StoreSettings{
        .root = store_, .tempDir = spill_, .minFree = {.minBytes = kReserve, .percent = 5}});
    auto server = api::Server::start("127.0.0.1:0", api::SetupRouter({.tasks = {}, .images = store}, {}));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
  }

  void TearDown() override {
    server_.reset();
    tmpdir_.reset();
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void mountTmpfs(const std::string& path, const std::string& size) {
    fs::create_directories(path);
    ASSERT_EQ(::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0) << std::strerror(errno);
    mounts_.push_back(path);
  }

  static constexpr uint64_t kReserve = 16u << 20;
  static inline std::string namespaceError_;
  std::string dir_, store_, spill_;
  std::vector<std::string> mounts_;
  std::unique_ptr<testsupport::EnvVar> tmpdir_;
  std::unique_ptr<api::Server> server_;
};

TEST_F(UploadLimits, GzipBombStopsAtTheStoreReserve) {
  const std::string good = testsupport::makeArchive(dir_ + "/good.tar.gz", {{"etc/", ""},
                                                                            {"etc/hostname", "debian\n"},
                                                                            {"boot/vmlinuz", std::string(1 << 20, 'k')}});
  Reply r = upload(server_->port(), "debian", good);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto image = testsupport::treeOf(store_ + "/debian");
  const uint64_t freeBefore = freeBytes(store_);

  // 1 GiB of zeros in about 1 MiB, against a 64 MiB store that keeps 16 MiB.
  const std::string bomb = dir_ + "/bomb.tar.gz";
  testsupport::writeZeroBomb(bomb, "disk.raw", 1ull << 30);
  ASSERT_LT(fs::file_size(bomb), 2u << 20);
  const std::string want = R"({"error":"ошибка распаковки: на файловой системе хранилища должно оставаться не меньше )" +
                           std::to_string(kReserve) + R"x( байт свободного места (store_min_free)"})x";
  for (const char* name : {"debian", "other"}) {
    r = upload(server_->port(), name, bomb);
    EXPECT_EQ(r.status, 500) << name;
    EXPECT_EQ(r.body, want) << name;
    EXPECT_EQ(testsupport::treeOf(store_ + "/debian"), image) << name;
    EXPECT_FALSE(fs::exists(store_ + "/other")) << name;
    EXPECT_EQ(freeBytes(store_), freeBefore) << name;  // the staging directory is gone
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(store_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"debian"});
}

// A part that spills to disk stops at the reserve of the temporary
// directory's file system (48 MiB keeping 16 MiB: a 34 MiB part does not fit).
TEST_F(UploadLimits, SpilledPartStopsAtTheTemporaryDirectoryReserve) {
  std::string data(34u << 20, '\0');
  std::mt19937 gen(5);
  for (char& c : data) c = static_cast<char>(gen());
  const std::string big = testsupport::makeArchive(dir_ + "/big.tar.gz", {{"img.raw", data}});
  ASSERT_GT(fs::file_size(big), 33u << 20);
  Reply r = upload(server_->port(), "big", big);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"не удалось сохранить файл"})");
  EXPECT_GE(freeBytes(spill_), kReserve);
  // The server drops the form right after the answer.
  for (int i = 0; i < 200 && !fs::is_empty(spill_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::is_empty(spill_));
  EXPECT_TRUE(fs::is_empty(store_));
}

}  // namespace
