// Test support: a stand-in panel on 127.0.0.1 that records every request.
//
//   tasktest::PanelServer panel;                      // listens on a free port
//   tasks::PanelSettings settings{.url = panel.url()};   // http://127.0.0.1:PORT
//   tasks::sendTask(settings, "t1", "success", "msg");
//   panel.requests()[0].body;                         // the bytes received
//
// Behaviour per request: answer with status(), answer with a 307 redirect to
// the next path while redirects remain, or read the request and never answer
// (silent mode, until the server stops). One connection is served at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tasktest {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class PanelServer {
 public:
  PanelServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PanelServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void setStatus(int s) { status_ = s; }
  void setSilent(bool s) { silent_ = s; }
  void setRedirects(int n) { redirects_ = n; }
  // Called on the server thread for each request, before it is answered.
  void onRequest(std::function<void(const Request&)> fn) {
    std::lock_guard lock(mu_);
    hook_ = std::move(fn);
  }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
    }
  }

  // Reads one request; false when the peer went away first.
  bool readRequest(int c, Request& r) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t need = 0;
    for (;;) {
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          parseHead(data.substr(0, headerEnd), r);
          auto it = r.headers.find("content-length");
          need = headerEnd + 4 + (it == r.headers.end() ? 0 : std::stoul(it->second));
        }
      }
      if (headerEnd != std::string::npos && data.size() >= need) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    r.body = data.substr(headerEnd + 4, need - headerEnd - 4);
    return true;
  }

  static void parseHead(const std::string& head, Request& r) {
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = e + 2;
    }
  }

  void handle(int c) {
    Request r;
    if (!readRequest(c, r)) {
      ::close(c);
      return;
    }
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      hook = hook_;
    }
    if (hook) hook(r);
    if (silent_) {
      held_.push_back(c);  // never answered; closed when the server stops
      return;
    }
    std::string resp;
    if (redirects_ > 0) {
      --redirects_;
      resp = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /agent/result/" + std::to_string(++hops_) +
             "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
    } else {
      resp = "HTTP/1.1 " + std::to_string(status_.load()) +
             " Whatever\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    }
    ssize_t ignored = ::write(c, resp.data(), resp.size());
    (void)ignored;
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> status_{200};
  std::atomic<int> redirects_{0};
  int hops_ = 0;               // server thread only
  std::vector<int> held_;      // server thread only until the destructor joins it
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;                // guarded by mu_
  std::function<void(const Request&)> hook_;     // guarded by mu_
};

}  // namespace tasktest
