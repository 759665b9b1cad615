// Test helpers: a server on 127.0.0.1:0 with captured access lines and
// failure reports, and a raw-socket HTTP/1.1 client that shows exact bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <strings.h>

#include "api/router.h"
#include "api/routes.h"
#include "api/server.h"
#include "images/image_store.h"

namespace apitest {

// Collects the lines a sink receives; waits for them to arrive.
class Lines {
 public:
  api::RouterOutputs::Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      items_.emplace_back(s);
      cv_.notify_all();
    };
  }
  // Waits until at least n items arrived (up to 5 s) and returns them all.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// Builds a router that writes to the outputs given.
using RouterFactory = std::function<std::shared_ptr<api::Router>(api::RouterOutputs)>;

// The agent's routing table over `tasks` and `images`.
inline RouterFactory agentRouter(api::TaskHandlers tasks, std::shared_ptr<images::ImageStore> images = nullptr) {
  return [tasks = std::move(tasks), images = std::move(images)](api::RouterOutputs out) {
    return api::SetupRouter({.tasks = tasks, .images = images}, std::move(out));
  };
}

// A server of the router that `make` builds with the access lines and
// failure reports captured in `access` and `reports`.
struct TestServer {
  explicit TestServer(const RouterFactory& make, api::ServerOptions opts = {}, bool color = false)
      : router(make({.access = access.sink(), .report = reports.sink(), .color = color})) {
    auto s = api::Server::start("127.0.0.1:0", router, opts);
    if (!s) {
      ADD_FAILURE() << s.error().text();
      return;
    }
    server = std::move(*s);
    port = server->port();
  }
  Lines access;
  Lines reports;
  std::shared_ptr<api::Router> router;
  std::unique_ptr<api::Server> server;
  uint16_t port = 0;
};

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

inline int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or 10 s pass).
inline std::string readAll(int fd, int timeoutMs = 10000) {
  std::string out;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline HttpResponse parse(const std::string& raw) {
  HttpResponse r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.head = raw;
    return r;
  }
  r.head = raw.substr(0, end + 2);
  r.body = raw.substr(end + 4);
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  size_t pos = r.head.find("\r\n") + 2;
  while (pos < r.head.size()) {
    const size_t eol = r.head.find("\r\n", pos);
    const std::string line = r.head.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = eol + 2;
  }
  return r;
}

// Sends raw request bytes (which should ask for "Connection: close") and
// reads the whole answer.
inline HttpResponse roundTrip(uint16_t port, std::string_view raw) {
  const int fd = connectTo(port);
  if (fd < 0) return {};
  sendAll(fd, raw);
  std::string got = readAll(fd);
  ::close(fd);
  return parse(got);
}

// A request with Host, Content-Length (when there is a body or a method that
// carries one) and "Connection: close".
inline std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                           std::string_view extraHeaders = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  r.append(extraHeaders);
  if (!body.empty() || method == "POST" || method == "PUT") {
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  r.append("Connection: close\r\n\r\n").append(body);
  return r;
}

inline HttpResponse call(uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {}, std::string_view extraHeaders = {}) {
  return roundTrip(port, request(method, target, body, extraHeaders));
}

}  // namespace apitest
