// The HTTP server: serves a Router over HTTP/1.x, or HTTPS only when its
// security set has a certificate.
//
//   util::Status s = api::listenAndServe("127.0.0.1:8080", router);  // blocks
//   // only returns on failure: "listen tcp 127.0.0.1:8080: bind: address already in use"
//
//   auto server = api::Server::start(listen, router, {.security = sec});
//   (*server)->reload(newSec);   // certificate rotation, new token
//
// Each connection is served on a thread of its own, so a request that waits
// (for room in the task queue, say) holds up nobody else. A connection that
// shows no activity for two minutes is closed; a handler that is still
// running does not count as inactivity.
//
// Before any route runs and before any of the body is read, one check
// decides whether the request may go on (access_gate.h): with a client CA,
// the connection's client certificate (403 otherwise); with a token, the
// "Authorization: Bearer" header on every route that is not open (401 with
// "WWW-Authenticate: Bearer" otherwise). A refused request is answered and
// its connection closed; its body is never read.
//
// Against clients that hold connections open: at most maxConnections at once
// and maxConnectionsPerIP from one address (a connection beyond either is
// closed at once); a request head must be complete headerTimeoutSeconds after
// the connection opened (after the previous answer, plus the idle time, on a
// kept-alive connection); a body must average minBodyRate bytes a second once
// headerTimeoutSeconds of it have passed. The server's own error reports go
// to the log, at most 10 a minute and then one line with the count of the
// rest.
//
// The listen address is "host:port": the host a name, an IP address, an IPv6
// address in brackets, or empty for every local address; "" means ":80".
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/router.h"
#include "api/server_security.h"
#include "util/ip_ranges.h"
#include "util/result.h"

namespace api {

class Server;

struct ServerOptions {
  // Connections idle longer than this are closed.
  unsigned idleTimeoutSeconds = 120;
  // Open connections at most, and from one client address (0: no limit of
  // its own).
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerIP = 512;
  // Seconds in which a request head must be complete.
  unsigned headerTimeoutSeconds = 10;
  // Bytes a second that a body must average after its first
  // headerTimeoutSeconds; 0: none.
  uint64_t minBodyRate = 1024;
  // Peers whose X-Forwarded-For / X-Real-IP name the client in access lines.
  util::IpRanges trustedProxies;
  // Bytes of form parts that all requests together hold in memory.
  uint64_t uploadMemoryBudget = 256ull * 1024 * 1024;
  // Memory of each connection for its request head and read buffer.
  // libmicrohttpd clears this whole area after every keep-alive request, so
  // a large one costs short requests dearly (256 KiB: GET /ping at 0.75x of
  // Go's net/http with 50 connections); 64 KiB keeps /ping ahead of it and
  // uploads at the same ~1 GB/s as 256 KiB (docs/benchmarks.md).
  size_t connectionMemoryBytes = 64 * 1024;
  // Who may use the server; null: everyone, over plain HTTP.
  std::shared_ptr<const ServerSecurity> security;
};

// Opens the listening socket on `listen` and serves `router` until serving
// fails; `onServing`, when given, runs once the socket is bound and the
// server accepts connections (READY=1 for systemd, say). Returns only with
// the failure.
[[nodiscard]] util::Status listenAndServe(const std::string& listen, std::shared_ptr<Router> router,
                                          ServerOptions options = {},
                                          const std::function<void(const Server&)>& onServing = {});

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

  // Whether a GET of `path` on the server's own address gets an answer
  // within `limit` (see http_probe.h).
  bool answers(std::string_view path, std::chrono::milliseconds limit) const;

  // Puts `security` in force without dropping work. The token and the
  // client checks apply from the next request on, on every connection.
  // When the certificate, key or client CA changed, the server stops
  // accepting on its current TLS set-up and starts anew on the same socket:
  // new connections get the new certificate, open ones finish with theirs
  // (their server is stopped once the last of them is closed).
  [[nodiscard]] util::Status reload(std::shared_ptr<const ServerSecurity> security);

  struct Impl;

 private:
  Server() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  sockaddr_storage address_{};  // where the socket is bound
};

}  // namespace api
