// What the hostile-client tests share: raw loopback clients that connect from
// a chosen source address, a look at the agent process through /proc, and a
// working directory per test.
//
//   int fd = connectFrom("127.0.0.2", port);       // -1 on failure
//   Ping p = pingFrom("127.0.0.2", port);          // status 200, p.elapsed
//   ProcStats s = procStats(agent.pid());           // CPU seconds, RSS, threads, descriptors
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace e2e {

// A TCP connection to 127.0.0.1:port from `source` (any address of 127/8);
// blocking. -1 when it cannot be made.
int connectFrom(const char* source, uint16_t port);

// Sends all of `data`; false when the peer is gone.
bool sendAll(int fd, const std::string& data);

// Whether the peer has closed (or reset) the connection; reads and drops what
// it sent.
bool peerClosed(int fd);

struct Ping {
  int status = 0;  // 0: no answer
  std::chrono::microseconds elapsed{0};
};

// GET /ping on a new connection from `source`, bounded at 2 s.
Ping pingFrom(const char* source, uint16_t port);

struct ProcStats {
  double cpuSeconds = 0;  // user and system time so far
  long rssKiB = 0;
  long threads = 0;
  long descriptors = 0;
};

ProcStats procStats(pid_t pid);

// Raises this process's descriptor limit to its hard limit.
void raiseOwnDescriptorLimit();

// A fresh directory under /tmp, removed by the caller (see WorkDir).
class WorkDir {
 public:
  explicit WorkDir(const std::string& what);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

uint16_t portOf(const std::string& base);

}  // namespace e2e
