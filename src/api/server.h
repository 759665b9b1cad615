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
// The listen address is "host:port": the host a name, an IP address, an IPv6
// address in brackets, or empty for every local address; "" means ":80".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/router.h"
#include "api/server_security.h"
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
  // Who may use the server; null: everyone, over plain HTTP.
  std::shared_ptr<const ServerSecurity> security;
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
};

}  // namespace api
