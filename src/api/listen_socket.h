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

#include "util/result.h"
#include "util/unique_fd.h"

namespace api {

// A listening socket (close-on-exec, non-blocking) and its port.
struct ListenSocket {
  util::UniqueFd fd;
  uint16_t port = 0;
};

[[nodiscard]] util::Result<ListenSocket> openListenSocket(std::string_view listen);

// Whether `listen` names a loopback address only (127.0.0.0/8, ::1 or
// "localhost"), so that only this host can reach the port.
bool isLoopbackListen(std::string_view listen);

}  // namespace api
