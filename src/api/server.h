// The HTTP server: serves a Router over plain HTTP/1.x.
//
//   util::Status s = api::listenAndServe("127.0.0.1:8080", router);  // blocks
//   // only returns on failure: "listen tcp 127.0.0.1:8080: bind: address already in use"
//
// Each connection is served on a thread of its own, so a request that waits
// (for room in the task queue, say) holds up nobody else. A connection that
// shows no activity for two minutes is closed; a handler that is still
// running does not count as inactivity.
//
// The listen address is "host:port": the host a name, an IP address, an IPv6
// address in brackets, or empty for every local address; "" means ":80".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/router.h"
#include "util/result.h"

namespace api {

// Opens the listening socket on `listen` and serves `router` until serving
// fails. Returns only with the failure.
[[nodiscard]] util::Status listenAndServe(const std::string& listen, std::shared_ptr<Router> router);

struct ServerOptions {
  // Connections idle longer than this are closed.
  unsigned idleTimeoutSeconds = 120;
  // Memory of each connection for its request head and read buffer.
  // libmicrohttpd clears this whole area after every keep-alive request, so
  // a large one costs short requests dearly (256 KiB: GET /ping at 0.75x of
  // Go's net/http with 50 connections); 64 KiB keeps /ping ahead of it and
  // uploads at the same ~1 GB/s as 256 KiB (docs/benchmarks.md).
  size_t connectionMemoryBytes = 64 * 1024;
};

// A running server. Destroying it stops accepting, waits for the requests in
// progress and closes every connection (used by tests; the agent serves until
// it ends).
class Server {
 public:
  [[nodiscard]] static util::Result<std::unique_ptr<Server>> start(const std::string& listen,
                                                                   std::shared_ptr<Router> router,
                                                                   ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the server listens on (the chosen one for port 0).
  uint16_t port() const { return port_; }

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace api
