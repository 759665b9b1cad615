// Opening the server's listening TCP socket from a "host:port" address, with
// the failure texts the agent's operators know:
//
//   "listen tcp 127.0.0.1:8080: bind: address already in use"
//   "listen tcp: address 8080: missing port in address"
//   "listen tcp: lookup no-such-host: no such host"
//
// An empty host (and 0.0.0.0 or [::]) listens on every local address, IPv4
// and IPv6; "" means ":80". A host name is resolved, its first IPv4 address
// preferred. The port may be a number or a service name.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace api {

// A listening socket (close-on-exec, non-blocking) and its port.
class ListenSocket {
 public:
  ListenSocket() = default;
  ListenSocket(int fd, uint16_t port) : fd_(fd), port_(port) {}
  ~ListenSocket();
  ListenSocket(ListenSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Hands the descriptor over to a new owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

[[nodiscard]] util::Result<ListenSocket> OpenListenSocket(std::string_view listen);

}  // namespace api
