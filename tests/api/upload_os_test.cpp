// The OS-image routes through the real router and server over loopback.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "api/server.h"
#include "support/archives.h"
#include "support/log_capture.h"
#include "util/command.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Creates a unique directory under parent. mkdtemp replaces the six X's of the template in place,
// which is why the string's own writable buffer is passed. It throws instead of returning an empty
// path, so a failed SetUp never leaves a fixture working on relative paths.
std::string makeTempDir(const std::string& parent, const char* stem) {
  std::string tmpl = parent + "/" + stem + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  return tmpl;
}

// Reads the whole file as raw bytes. A missing or unreadable file yields an empty string because
// nothing is extracted, so comparisons against expected content then fail rather than throw.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the entry names of one directory, not recursively. The error_code overload turns a missing
// directory into an empty list instead of an exception. The iteration order is unspecified, so
// callers compare only against empty lists or lists of one name.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Fills n bytes eight at a time from a generator seeded with seed, so one seed always gives the
// same bytes. The loop stops at the last whole 8-byte block, so n % 8 trailing bytes stay zero;
// every n used here is a multiple of 8 (for example 1500000). Random content keeps gzip from
// shrinking archives below the sizes the tests assert.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

using testsupport::makeArchive;

// One multipart part: a text field, a file part from memory, or a file part
// streamed from disk.
struct Part {
  std::string name;
  std::string data;
  // Setting a filename makes curl send it in the part's Content-Disposition, which is what marks a
  // part as a file for the server.
  std::string filename;  // non-empty: a file part
  // When set, curl streams the part from this path and data is not used.
  std::string fromFile;  // a file part whose content is this file
};

struct Reply {
  long status = 0;
  std::string body;
  // Parses with exceptions disabled: a body that is not JSON becomes a discarded value, which
  // equals no expected object, so the check fails and prints the raw body.
  json object() const { return json::parse(body, nullptr, false); }
};

// libcurl write callback. It appends each received block to the std::string given as WRITEDATA and
// reports every byte as taken; reporting fewer bytes would make curl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Each request uses a fresh easy handle, so headers and options never carry over from one request
// to the next; base_ fixes every URL to loopback at the server's port.
class Client {
 public:
  explicit Client(uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  // Builds a multipart body from parts, in the given order, and posts it to /upload_os plus query.
  // With chunked set, the extra header makes curl send the body without a Content-Length, so the
  // server has to enforce its bound while reading.
  Reply upload(const std::vector<Part>& parts, const std::string& query = "", bool chunked = false) const {
    CURL* c = curl_easy_init();
    // With no chunked header the list is null, and CURLOPT_HTTPHEADER set to null leaves curl's
    // default headers in place.
    curl_slist* headers = chunked ? curl_slist_append(nullptr, "Transfer-Encoding: chunked") : nullptr;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_mime* mime = curl_mime_init(c);
    for (const auto& p : parts) {
      curl_mimepart* mp = curl_mime_addpart(mime);
      curl_mime_name(mp, p.name.c_str());
      if (!p.fromFile.empty()) {
        curl_mime_filedata(mp, p.fromFile.c_str());
      } else {
        // The explicit size sends binary data, including NUL bytes in a gzip archive, whole.
        curl_mime_data(mp, p.data.data(), p.data.size());
      }
      // Without a filename a part from memory is a plain text field; the case "archive as a text
      // field" relies on that.
      if (!p.filename.empty()) curl_mime_filename(mp, p.filename.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    Reply r = perform(c, "/upload_os" + query);
    curl_mime_free(mime);
    curl_easy_cleanup(c);
    // The header list is freed only after cleanup, because the handle refers to it until then.
    curl_slist_free_all(headers);
    return r;
  }

  // Posts a raw body with any Content-Type, for requests that are not multipart forms.
  // POSTFIELDSIZE is set so curl takes the length from the string instead of scanning for a zero
  // byte.
  Reply post(const std::string& path, const std::string& contentType, const std::string& body) const {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    Reply r = perform(c, path);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
  }

  // The name goes into the path unescaped, so "." and ".." reach the server literally.
  Reply del(const std::string& name) const {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // send "/delete_os/.." as it is
    Reply r = perform(c, "/delete_os/" + name);
    curl_easy_cleanup(c);
    return r;
  }

 private:
  // Shared tail of every request. status stays 0 when the transfer itself fails (refused
  // connection, timeout), so each status check then fails visibly.
  Reply perform(CURL* c, const std::string& path) const {
    Reply r;
    const std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy together with NOPROXY "*" keeps proxy variables in the environment from
    // rerouting loopback requests.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // Bounds a hung server, so a test fails instead of blocking forever.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }
  std::string base_;
};

class UploadOSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own tree: the store, the server's archive temp directory and the spill
    // directory used as TMPDIR.
    root_ = makeTempDir(fs::temp_directory_path().string(), "upload-os-test");
    // The trailing slash lets tests append names directly (store_ + "img"), and expected error
    // texts are built the same way. The store itself is not created, so tests can check that a
    // refused request leaves it absent.
    store_ = root_ + "/store/";
    archTmp_ = root_ + "/archive-tmp";
    spill_ = root_ + "/spill";
    fs::create_directories(archTmp_);
    fs::create_directories(spill_);
    // TMPDIR is saved, including whether it was set at all, so TearDown can restore it or unset
    // it.
    const char* old = std::getenv("TMPDIR");
    oldTmpdir_ = old ? old : "";
    hadTmpdir_ = old != nullptr;
    ::setenv("TMPDIR", spill_.c_str(), 1);
    // Tests that need other settings call startServer again, which replaces this server.
    startServer({.root = store_, .tempDir = archTmp_});
  }

  // (Re)starts the agent's routes over a store with `settings`; access lines
  // and failure reports go nowhere.
  void startServer(images::StoreSettings settings, uint64_t uploadMaxBytes = api::kDefaultUploadMaxBytes) {
    // The previous server is destroyed before a new store and server are built. Port 0 lets the
    // system pick a free port, and client_ is rebuilt for that port.
    server_.reset();
    auto store = std::make_shared<images::ImageStore>(std::move(settings));
    auto router = api::SetupRouter({.tasks = {}, .images = store, .uploadMaxBytes = uploadMaxBytes},
                                   api::RouterOutputs{});
    auto server = api::Server::start("127.0.0.1:0", router);
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>(server_->port());
  }

  void TearDown() override {
    // The server goes before TMPDIR is restored and its directories are removed.
    server_.reset();
    if (hadTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // The temporary archive copies and spilled parts are gone (the server
  // removes a spilled part right after the answer: give it a moment).
  void expectNoTempFiles() {
    // Polls up to 200 times at 10 ms (about two seconds) until both directories are empty, then
    // asserts, so a late removal fails only after the wait.
    for (int i = 0; i < 200 && !(listDir(spill_).empty() && listDir(archTmp_).empty()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listDir(archTmp_), std::vector<std::string>{});
    EXPECT_EQ(listDir(spill_), std::vector<std::string>{});
  }

  std::string archivePath(const std::string& stem) const { return root_ + "/" + stem + ".tar.gz"; }
  // A file part streamed from path under a fixed filename, so the server never sees the test's own
  // path.
  Part archivePart(const std::string& path) const { return Part{"archive", "", "image.tar.gz", path}; }
  Part nameField(const std::string& name) const { return Part{"os_name", name, "", ""}; }

  std::string root_, store_, archTmp_, spill_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
  std::unique_ptr<api::Server> server_;
  std::unique_ptr<Client> client_;
};

// Comparing parsed JSON ignores key order and whitespace; ExactAnswerBytes checks the raw bytes
// separately.
json err(const std::string& text) { return json{{"error", text}}; }

// --- POST /upload_os: the rows before anything touches the disk ---------------

TEST_F(UploadOSTest, RefusedBeforeTouchingDisk) {
  // A single valid archive serves every case, so each refusal can come only from the name or the
  // form.
  const std::string good = makeArchive(archivePath("good"), {{"f", "x"}});
  struct Case {
    const char* what;
    std::vector<Part> parts;
    std::string query;
    json want;
  } cases[] = {
      {"no os_name", {archivePart(good)}, "", err("os_name обязателен")},
      {"empty os_name", {nameField(""), archivePart(good)}, "", err("os_name обязателен")},
      {"os_name in the query only", {archivePart(good)}, "?os_name=img", err("os_name обязателен")},
      {"dot-dot", {nameField(".."), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"dot", {nameField("."), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"slash", {nameField("a/b"), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"leading dot", {nameField(".img"), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"leading dash", {nameField("-rf"), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"newline", {nameField("img\nforged line"), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"escape", {nameField("img\x1b[2J"), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"256 bytes", {nameField(std::string(256, 'a')), archivePart(good)}, "", err("недопустимое имя ОС")},
      {"no archive", {nameField("img")}, "", err("не удалось получить архив: http: no such file")},
      {"archive as a text field",
       {nameField("img"), Part{"archive", "not a file", "", ""}},
       "",
       err("не удалось получить архив: http: no such file")},
  };
  // Refusals are expected to log nothing.
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    Reply r = client_->upload(c.parts, c.query);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.object(), c.want) << c.what << ": " << r.body;
  }
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_TRUE(logs.lines().empty());
  expectNoTempFiles();
}

TEST_F(UploadOSTest, BodyThatIsNoMultipartForm) {
  // A url-encoded body is not a multipart form; the expected error carries the form parser's
  // message after the route's prefix.
  Reply r = client_->post("/upload_os", "application/x-www-form-urlencoded", "os_name=img&archive=x");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.object(), err("не удалось получить архив: request Content-Type isn't multipart/form-data"));
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(UploadOSTest, ExactAnswerBytes) {
  Reply r = client_->upload({nameField("")});
  EXPECT_EQ(r.body, R"({"error":"os_name обязателен"})");
}

// --- POST /upload_os: temp file, copy, unpacking, success ---------------------------

TEST_F(UploadOSTest, TempFileCannotBeCreated) {
  // A temp directory that does not exist makes creating the archive copy fail.
  startServer({.root = store_, .tempDir = root_ + "/no-such-dir"});
  const std::string good = makeArchive(archivePath("good"), {{"f", "x"}});
  Reply r = client_->upload({nameField("img"), archivePart(good)});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.object(), err("не удалось создать временный файл"));
  EXPECT_FALSE(fs::exists(store_));
  expectNoTempFiles();
}

TEST_F(UploadOSTest, CopyIntoTempFileFails) {
  // A file size limit makes the write of the archive copy fail (EFBIG); the
  // in-memory part never touches a file before that.
  const std::string data = readFile(makeArchive(archivePath("big"), {{"f", randomBytes(200000, 1)}}));
  // Ignoring SIGXFSZ matters because exceeding RLIMIT_FSIZE would otherwise kill the whole test
  // process; with the signal ignored, the write returns EFBIG instead.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // The soft limit is process-wide, so it also binds the server's threads. The archive of 200000
  // random bytes is far over 4096 bytes, so its copy crosses the limit.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the signal handler are restored right after the request, before any assertion,
  // so later writes in the run are not cut short.
  Reply r = client_->upload({nameField("img"), Part{"archive", data, "image.tar.gz", ""}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.object(), err("не удалось сохранить файл"));
  EXPECT_FALSE(fs::exists(store_));
  expectNoTempFiles();
}

TEST_F(UploadOSTest, UnpackingFailures) {
  const std::string notGzip = root_ + "/plain.txt";
  std::ofstream(notGzip) << "just text";
  // The member "../x" resolves to store_ + "x", outside the image; it comes after a valid file so
  // the test can see that file removed too.
  const std::string escape = makeArchive(archivePath("escape"), {{"./", ""}, {"f", "x"}, {"../x", "out"}});
  testsupport::LogCapture logs;

  Reply r = client_->upload({nameField("img"), archivePart(notGzip)});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.object(), err("ошибка распаковки: gzip: invalid header"));
  EXPECT_FALSE(fs::exists(store_ + "img"));  // nothing created for a bad header

  r = client_->upload({nameField("img"), archivePart(escape)});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.object(), err("ошибка распаковки: недопустимый путь в архиве: " + store_ + "x"));
  EXPECT_FALSE(fs::exists(store_ + "img"));  // what was unpacked before the escape is gone with the staging
  EXPECT_FALSE(fs::exists(store_ + "x"));
  EXPECT_EQ(listDir(store_), std::vector<std::string>{});

  EXPECT_TRUE(logs.lines().empty());
  expectNoTempFiles();
}

TEST_F(UploadOSTest, SuccessUnpacksOverExistingImageAndLogsOnce) {
  fs::create_directories(store_ + "debian/etc");
  std::ofstream(store_ + "debian/etc/old") << "stays";
  // The old hostname is longer than the new one, so a write that failed to truncate would leave
  // trailing bytes. "old" is not in the archive, so it checks that unpacking merges into the
  // existing tree.
  std::ofstream(store_ + "debian/etc/hostname") << "a much longer old hostname";
  const std::string a = makeArchive(archivePath("debian"), {{"etc/", ""}, {"etc/hostname", "vm\n"}, {"boot/", ""}});
  testsupport::LogCapture logs;

  Reply r = client_->upload({nameField("debian"), archivePart(a)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"ОС загружена"})");
  EXPECT_EQ(readFile(store_ + "debian/etc/hostname"), "vm\n");
  EXPECT_EQ(readFile(store_ + "debian/etc/old"), "stays");
  EXPECT_TRUE(fs::is_directory(store_ + "debian/boot"));
  // Exactly one message: a success is logged once.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[upload_os] ОС debian успешно загружена и установлена"});
  expectNoTempFiles();
}

// Archives as people make them with GNU tar: the contents of a directory
// ("./" first), files listed without their directories, and zero padding
// after the gzip stream.
TEST_F(UploadOSTest, UsualGnuTarArchivesUpload) {
  const std::string rootfs = root_ + "/rootfs";
  fs::create_directories(rootfs + "/etc/cloud");
  fs::create_directories(rootfs + "/usr/sbin");
  std::ofstream(rootfs + "/etc/hostname") << "debian\n";
  std::ofstream(rootfs + "/etc/cloud/cloud.cfg") << "datasource_list: [NoCloud]\n";
  // 1.5 MB of random bytes gives a member spanning many tar blocks.
  const std::string sshd = randomBytes(1500000, 10);
  std::ofstream(rootfs + "/usr/sbin/sshd", std::ios::binary) << sshd;
  // Runs the system tar as tar -czf out -C rootfs members..., then appends zeros NUL bytes after
  // the gzip stream.
  auto tar = [&](const std::string& out, std::vector<std::string> members, size_t zeros) {
    std::vector<std::string> args = {"-czf", out, "-C", rootfs};
    args.insert(args.end(), members.begin(), members.end());
    auto r = util::combinedOutput("tar", args);
    EXPECT_TRUE(r.status) << r.output;
    std::ofstream(out, std::ios::binary | std::ios::app) << std::string(zeros, '\0');
    return out;
  };
  const std::vector<std::string> files = {"etc/hostname", "etc/cloud/cloud.cfg", "usr/sbin/sshd"};
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"dot", tar(archivePath("dot"), {"."}, 0)},
      {"no-dirs", tar(archivePath("no-dirs"), files, 0)},
      {"padded", tar(archivePath("padded"), {"."}, 10240)},
  };
  for (const auto& c : cases) {
    Reply r = client_->upload({nameField(c.name), archivePart(c.archive)});
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, R"({"message":"ОС загружена"})") << c.name;
    const std::string dir = store_ + c.name;
    EXPECT_EQ(readFile(dir + "/etc/hostname"), "debian\n") << c.name;
    EXPECT_EQ(readFile(dir + "/etc/cloud/cloud.cfg"), "datasource_list: [NoCloud]\n") << c.name;
    // == inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(readFile(dir + "/usr/sbin/sshd") == sshd) << c.name;
  }
  expectNoTempFiles();
}

// A file part above 32 MiB is spilled to TMPDIR, unpacked from there (by a
// hard link on the same file system, by an in-kernel copy across file
// systems) and removed after the answer.
TEST_F(UploadOSTest, LargePartIsSpilledThenGone) {
  const std::string payload = randomBytes(34u << 20, 7);  // random: the archive stays above 32 MiB
  const std::string big = makeArchive(archivePath("big"), {{"disk/", ""}, {"disk/img.raw", payload}});
  ASSERT_GT(fs::file_size(big), 32u << 20);

  testsupport::LogCapture logs;
  // The first run uses archTmp_, on the same file system as the spill directory. The second uses a
  // directory under /dev/shm, where present, for the cross-file-system case.
  std::vector<std::string> tempDirs = {archTmp_};
  if (fs::is_directory("/dev/shm")) tempDirs.push_back(makeTempDir("/dev/shm", "upload-os-test"));
  for (const auto& dir : tempDirs) {
    startServer({.root = store_, .tempDir = dir});
    // The watch on spill_ is set up before the upload, so it records the spill file's creation
    // even though the server removes the file after the answer.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ::inotify_add_watch(in, spill_.c_str(), IN_CREATE);

    Reply r = client_->upload({nameField("big"), archivePart(big)});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(readFile(store_ + "big/disk/img.raw") == payload);

    alignas(inotify_event) char buf[4096];
    // The non-blocking read returns only events already queued. Only the first event is checked;
    // rfind with position 0 tests that the name starts with the expected prefix.
    ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    ASSERT_GT(n, 0) << "no spill file was created in TMPDIR";
    EXPECT_EQ(std::string(reinterpret_cast<inotify_event*>(buf)->name).rfind("olvane-upload-", 0), 0u);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{});
    expectNoTempFiles();
    // Only the /dev/shm directory made by this test is removed; archTmp_ belongs to the fixture.
    if (dir != archTmp_) fs::remove_all(dir);
  }
}

TEST_F(UploadOSTest, LargePartWithUnusableTmpdirLeavesNoForm) {
  ::setenv("TMPDIR", (root_ + "/missing").c_str(), 1);
  const std::string big = makeArchive(archivePath("big"), {{"img.raw", randomBytes(33u << 20, 8)}});
  Reply r = client_->upload({nameField("img"), archivePart(big)});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.object(), err("os_name обязателен"));  // the form read as having no fields
  EXPECT_FALSE(fs::exists(store_));
}

// An "os_name" that comes first and is invalid makes the archive after it
// worthless: it is read and dropped, never written to the temporary
// directory; the answer is the one for the name, after the whole body. An
// "os_name" that comes after the archive cannot save it from being stored.
TEST_F(UploadOSTest, ArchiveAfterAnInvalidNameIsNotStored) {
  // Over 32 MiB, so the archive would spill if it were kept.
  const std::string big = makeArchive(archivePath("big"), {{"img.raw", randomBytes(34u << 20, 11)}});
  ASSERT_GT(fs::file_size(big), 32u << 20);
  struct Case {
    const char* what;
    std::vector<Part> parts;
    json want;
    // Whether a file is expected to appear in spill_ during the request.
    bool spilled;
  } cases[] = {
      {"invalid name first", {nameField("../x"), archivePart(big)}, err("недопустимое имя ОС"), false},
      {"empty name first", {nameField(""), archivePart(big)}, err("os_name обязателен"), false},
      {"invalid name after", {archivePart(big), nameField("../x")}, err("недопустимое имя ОС"), true},
  };
  for (const auto& c : cases) {
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ::inotify_add_watch(in, spill_.c_str(), IN_CREATE);
    Reply r = client_->upload(c.parts);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.object(), c.want) << c.what;
    alignas(inotify_event) char buf[4096];
    // The read is non-blocking, so it is > 0 only if a creation event was queued while the request
    // ran.
    EXPECT_EQ(::read(in, buf, sizeof buf) > 0, c.spilled) << c.what;
    ::close(in);
    expectNoTempFiles();
  }
  EXPECT_FALSE(fs::exists(store_));
}

// upload_max_bytes: a declared length over it is refused before the body is
// read; a chunked body is dropped as it passes the bound and refused at its
// end. Nothing stays on disk either way.
TEST_F(UploadOSTest, BodyOverTheBoundIs413) {
  // A 1 MiB bound. The 2 MiB random archive stays above it, while the small archive is far below
  // it.
  startServer({.root = store_, .tempDir = archTmp_}, 1u << 20);
  const std::string small = makeArchive(archivePath("small"), {{"f", "x"}});
  const std::string big = makeArchive(archivePath("big"), {{"img.raw", randomBytes(2u << 20, 12)}});
  for (bool chunked : {false, true}) {
    const std::string name = chunked ? "chunked" : "declared";
    Reply r = client_->upload({nameField(name), archivePart(big)}, "", chunked);
    EXPECT_EQ(r.status, 413) << chunked;
    EXPECT_EQ(r.body, R"({"error":"слишком большое тело запроса"})") << chunked;
    EXPECT_FALSE(fs::exists(store_ + name)) << chunked;
    expectNoTempFiles();

    // Under the bound the same route still takes uploads.
    r = client_->upload({nameField("small"), archivePart(small)}, "", chunked);
    EXPECT_EQ(r.status, 200) << chunked << ": " << r.body;
  }
}

// --- concurrency --------------------------------------------------------------

// The first upload is held inside its unpacking: it unpacks into a staging
// directory, where the test puts a FIFO in place of the archive's second
// file while the first (32 MiB of zeros) is written; the test reads that
// FIFO only after the competing requests have been answered.
TEST_F(UploadOSTest, SameNameIsRefusedWhileBusyOtherNamesProceed) {
  // The store must exist before inotify can watch it for the staging directory.
  fs::create_directories(store_);
  // Writing "lead", 32 MiB of zeros, takes long enough for the test to put a FIFO where "block"
  // goes. Writing 1 MiB into that FIFO then stalls once the pipe's buffer is full, until the test
  // reads.
  const std::string blocking = makeArchive(archivePath("blocking"), {{"lead", std::string(32u << 20, '\0')},
                                                                     {"block", randomBytes(1 << 20, 9)}});
  const std::string small = makeArchive(archivePath("small"), {{"f", "x"}});

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // With IN_ONLYDIR, the watch fails unless store_ is a directory.
  ASSERT_GE(::inotify_add_watch(watch, store_.c_str(), IN_CREATE | IN_ONLYDIR), 0);
  Reply first;
  // The first upload runs on its own thread because it is meant to stay blocked.
  std::thread t([&] { first = client_->upload({nameField("img"), archivePart(blocking)}); });

  std::string staging;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s, polling 100 ms at a time. Events have variable length: each takes
  // sizeof(inotify_event) + len bytes, and the staging directory is found by its ".img.staging-"
  // prefix.
  while (staging.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd w{watch, POLLIN, 0};
    if (::poll(&w, 1, 100) != 1) continue;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->len && std::string(e->name).rfind(".img.staging-", 0) == 0) staging = store_ + e->name;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  const std::string fifo = staging + "/block";
  // If no staging directory appeared, or mkfifo failed because "block" already exists, the upload
  // is not held; the thread is joined before failing.
  if (staging.empty() || ::mkfifo(fifo.c_str(), 0600) != 0) {
    t.join();  // it was not held: it ends on its own
    FAIL() << "no staging directory to hold the upload in (" << staging << "): " << first.body;
  }
  // O_NONBLOCK keeps the open from waiting for a writer.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  pollfd p{rd, POLLIN, 0};
  // POLLIN means the unpacker opened the FIFO and wrote into it, so the first upload is now held.
  if (::poll(&p, 1, 30000) != 1) {
    ::close(rd);
    t.join();
    FAIL() << "the first upload never reached the FIFO: " << first.body;
  }
  EXPECT_FALSE(fs::exists(store_ + "img"));  // nothing of it is visible yet

  // While "img" is held, a delete and a second upload of that name both get 409, and another name
  // still succeeds.
  const json busy = err("ОС img уже загружается или удаляется другим запросом");
  Reply r = client_->del("img");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.object(), busy);
  r = client_->upload({nameField("img"), archivePart(small)});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.object(), busy);
  r = client_->upload({nameField("other"), archivePart(small)});
  EXPECT_EQ(r.status, 200) << r.body;

  ::fcntl(rd, F_SETFL, 0);
  char buf[65536];
  while (::read(rd, buf, sizeof buf) > 0) {
  }
  ::close(rd);
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;

  // Once the first upload has ended, its name is free: the delete gets 200.
  r = client_->del("img");  // free again
  EXPECT_EQ(r.status, 200);
  expectNoTempFiles();
}

// --- DELETE /delete_os/:name ------------------------------------------------------

TEST_F(UploadOSTest, DeleteRemovesTreesFilesAndAbsentNames) {
  fs::create_directories(store_ + "deb/usr/lib");
  std::ofstream(store_ + "deb/usr/lib/x") << "x";
  // The symlink points at root_. Deleting "deb" must remove the link and leave its target alone,
  // which the check on archTmp_ inside root_ confirms.
  fs::create_directory_symlink(root_, store_ + "deb/escape");  // removed, not followed
  std::ofstream(store_ + "plain") << "a file of that name";
  testsupport::LogCapture logs;

  // A directory tree, a plain file and an absent name all answer 200.
  for (const char* name : {"deb", "plain", "never-there"}) {
    Reply r = client_->del(name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, R"({"message":"ОС удалена"})") << name;
    // symlink_status counts a dangling link as existing, so a link left behind would fail the
    // check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_ + name))) << name;
  }
  EXPECT_TRUE(fs::is_directory(archTmp_));  // the link's target is untouched
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(UploadOSTest, DeleteRefusesNamesThatAreNoPlainElement) {
  fs::create_directories(store_ + "keep");
  // Thanks to CURLOPT_PATH_AS_IS these reach the server as literal path elements.
  for (const char* name : {"..", "."}) {
    Reply r = client_->del(name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.object(), err("недопустимое имя ОС")) << name;
  }
  EXPECT_TRUE(fs::is_directory(store_ + "keep"));
}

TEST_F(UploadOSTest, DeleteFailureCarriesTheRemovalError) {
  std::ofstream(root_ + "/file") << "not a directory";
  // The store root is a regular file with a trailing slash, so removing anything under it fails
  // with ENOTDIR; the answer carries the failing call, the path and the system's message.
  startServer({.root = root_ + "/file/", .tempDir = archTmp_});
  Reply r = client_->del("img");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.object(), err("Ошибка удаления: unlinkat " + root_ + "/file/img: not a directory"));
}

}  // namespace
