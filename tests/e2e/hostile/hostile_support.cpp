// Raw loopback clients and /proc readings for the hostile-client tests.
#include "hostile_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

// The source address is bound before connecting so the agent sees the connection as coming from
// it. The source port stays 0, so the kernel picks one.
int connectFrom(const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the test process. A return of 0 is also taken as the peer being gone.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The zero poll timeout means this never blocks. The loop drains readable data until nothing is
// pending (peer still open) or until it sees EOF or an error (peer closed).
bool peerClosed(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // recv returning 0 is an orderly close. EAGAIN or EWOULDBLOCK means nothing more is queued and
    // the peer is still open. Any other error counts as closed.
    if (n <= 0) return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

Ping pingFrom(const char* source, uint16_t port) {
  Ping p;
  const auto start = std::chrono::steady_clock::now();
  const int fd = connectFrom(source, port);
  if (fd < 0) return p;
  std::string got;
  if (sendAll(fd, "GET /ping HTTP/1.1\r\nHost: agent\r\nConnection: close\r\n\r\n")) {
    // The deadline counts from before connect, so connect, send and reading together stay near 2
    // s. Reading goes on until the agent closes the connection, as Connection: close asks, or
    // until time runs out.
    const auto deadline = start + std::chrono::seconds(2);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pf{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  p.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // A status is set only for an HTTP/1.1 reply whose body holds the pong JSON; anything else
  // leaves 0. atoi reads the code at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  if (got.rfind("HTTP/1.1 ", 0) == 0 && got.find("{\"status\":\"pong\"}") != std::string::npos) {
    p.status = std::atoi(got.c_str() + 9);
  }
  return p;
}

ProcStats procStats(pid_t pid) {
  ProcStats s;
  const std::string dir = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses; utime and stime are the
    // 14th and 15th fields of the line.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(text.substr(close + 2));
      std::string f;
      double ticks = 0;
      for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(f);
      }
      // utime and stime are counted in clock ticks. For example, 250 ticks at 100 ticks a second
      // give 2.5 s.
      s.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  {
    std::ifstream in(dir + "/status");
    for (std::string line; std::getline(in, line);) {
      // atol skips the padding after the label and stops at " kB". A process with no VmRSS line
      // keeps rssKiB at 0.
      if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
      if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    }
  }
  // Each entry other than "." and ".." is one open descriptor. An unreadable fd directory leaves
  // the count at 0.
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) s.descriptors += e->d_name[0] != '.';
    ::closedir(d);
  }
  return s;
}

void raiseOwnDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raising the soft limit up to the hard limit needs no privilege. The connection test opens
  // 3,000 sockets, which this makes room for. Failures are ignored.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

WorkDir::WorkDir(const std::string& what) {
  // mkdtemp replaces XXXXXX in place, so tmpl holds the created name afterwards.
  std::string tmpl = "/tmp/agent-hostile-" + what + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  // Removes the tree recursively. Errors go to ec, so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

uint16_t portOf(const std::string& base) {
  return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

}  // namespace e2e
