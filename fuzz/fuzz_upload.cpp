// Fuzzes the multipart upload path: arbitrary bodies sent to POST /upload_os
// of a real server on loopback. Checks that the server keeps answering, that
// no temporary file outlives its request and that nothing is written outside
// the image store.
#include <arpa/inet.h>
#include <dirent.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include "api/routes.h"
#include "api/server.h"
#include "images/image_store.h"
#include "logger/logger.h"

namespace {

// Keeps the agent's last log lines (the HTTP server's own reports among
// them) to print when a check fails.
class LastLines final : public logger::Output {
 public:
  bool write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_[next_++ % lines_.size()] = std::string(line);
    return true;
  }
  void print() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::string& l = lines_[(next_ + i) % lines_.size()];
      if (!l.empty()) std::fprintf(stderr, "log: %s", l.c_str());
    }
  }

 private:
  std::mutex mu_;
  std::array<std::string, 16> lines_;  // guarded by mu_
  size_t next_ = 0;                    // guarded by mu_
};

LastLines& lastLines() {
  static const auto out = std::make_shared<LastLines>();
  return *out;
}

struct Env {
  std::string root;   // <root>/tmp (TMPDIR and archive copies), <root>/store
  std::unique_ptr<api::Server> server;
  uint16_t port = 0;
};

Env& env() {
  static Env e;
  static const bool ready = [] {
    char tmpl[] = "/tmp/fuzz-upload-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    e.root = tmpl;
    ::mkdir((e.root + "/tmp").c_str(), 0700);
    ::mkdir((e.root + "/store").c_str(), 0700);
    ::setenv("TMPDIR", (e.root + "/tmp").c_str(), 1);
    logger::setOutputs({std::shared_ptr<logger::Output>(&lastLines(), [](logger::Output*) {})});
    auto store = std::make_shared<images::ImageStore>(
        images::StoreSettings{.root = e.root + "/store", .tempDir = e.root + "/tmp"});
    // Access lines and failure reports (RouterOutputs{}: none) are not what
    // this target looks at.
    auto router = api::SetupRouter({.tasks = api::defaultTaskHandlers({}), .images = store}, api::RouterOutputs{});
    auto s = api::Server::start("127.0.0.1:0", router);
    if (!s) std::abort();
    e.server = std::move(*s);
    e.port = e.server->port();
    return true;
  }();
  (void)ready;
  return e;
}

// Sends one request and reads until the server closes or answers fully.
std::string roundTrip(uint16_t port, const std::string& request) {
  // Thousands of short connections a minute would run out of ephemeral ports
  // while the closed ones sit in TIME_WAIT; a fresh loopback source address
  // per request (its port chosen at connect time) keeps them apart. A connect
  // that still fails is retried for a while: only a server that stays
  // unreachable is a finding.
  static uint32_t requests = 0;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    const uint32_t n = ++requests;
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) std::abort();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | (1u + ((n >> 16) & 0xFE)) << 16 | (n & 0xFFFF));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      break;
    }
    const int err = errno;
    ::close(fd);
    fd = -1;
    if (attempt == 200) {
      std::fprintf(stderr, "cannot reach the server: %s\n", std::strerror(err));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close early
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t got;
  while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return answer;
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    ::closedir(d);
  }
  return n;
}

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& e = env();
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string req =
      "POST /upload_os HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer = roundTrip(e.port, req);
  // A connection can now and then end without an answer under this rate of
  // short connections (a reset racing the answer on loopback); the server
  // must then answer the same request on a new one.
  if (answer.empty()) answer = roundTrip(e.port, req);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) {
    std::fprintf(stderr, "no HTTP answer: %s\n", answer.c_str());
    lastLines().print();
    std::abort();
  }
  // Temporary files go once the answer is out; allow the server a moment.
  for (int i = 0; i < 200 && entries(e.root + "/tmp") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (entries(e.root + "/tmp") != 0) {
    std::fprintf(stderr, "temporary file left behind\n");
    std::abort();
  }
  if (entries(e.root) != 2) {
    std::fprintf(stderr, "something written beside the store\n");
    std::abort();
  }
  // Fresh store for the next input.
  ::nftw((e.root + "/store").c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  ::mkdir((e.root + "/store").c_str(), 0700);
  return 0;
}
