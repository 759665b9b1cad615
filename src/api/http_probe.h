// Asking an HTTP server whether it answers: the watchdog's look at the
// agent's own server, from the outside, the way the panel reaches it.
//
//   sockaddr_storage addr = ...;                      // where the server listens
//   bool alive = api::answersHTTP(addr, "/ping", 5s); // any status line counts
//
// One connection, one "GET <path>" request with "Connection: close", and the
// first line of the answer; everything within `limit`. A wildcard address
// (0.0.0.0, ::) is asked on the loopback address of its family.
// An empty `path` asks only for the connection (a server that speaks TLS).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string_view>

namespace api {

bool answersHTTP(const sockaddr_storage& addr, std::string_view path, std::chrono::milliseconds limit);

}  // namespace api
