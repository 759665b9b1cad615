// The recording panel: a small blocking HTTP/1.1 server, one thread per connection.
#include "recording_panel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include <gtest/gtest.h>

#include "api_contract.h"

namespace e2e {

namespace {

// Canned answer for every request: an empty JSON object, with Content-Length 2 matching the two
// bytes of "{}", and Connection: close because serve handles one request per connection and then
// closes it.
constexpr const char* kOK =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// send may write fewer bytes than asked, so the loop advances past what went out until len reaches
// zero; MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, and
// any error or zero-byte send ends the loop without reporting.
void sendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Reads one request; false when the peer closed before a whole one arrived.
bool readRequest(int fd, PanelRequest* req) {
  std::string data;
  char buf[4096];
  size_t headerEnd = std::string::npos;
  // Reads until the blank line that ends the header; the last chunk read may already hold part of
  // the body, which stays in data past headerEnd.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed and a negative value is an error other than EINTR; either way
    // serve records nothing and just closes the socket.
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, headerEnd);
  // The request line looks like "POST /result HTTP/1.1": sp1 is the space after the method and sp2
  // the space after the path.
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req->method = head.substr(0, sp1);
  req->path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  size_t pos = 0;
  // Each match is the CRLF ending the previous line, so pos + 2 is the start of the next header
  // line and the request line itself is never tested; a repeated Content-Length keeps the last
  // value, a missing one leaves length 0 and an empty body.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0) {
      // stoul skips the space after the colon, so "Content-Length: 17" gives 17.
      length = std::stoul(head.substr(pos + 15));
    }
  }
  // The body starts after the 4 bytes of "\r\n\r\n"; anything read beyond length is cut off at the
  // final substr.
  std::string body = data.substr(headerEnd + 4);
  while (body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  req->body = body.substr(0, length);
  return true;
}

}  // namespace

// Port 0 lets the kernel choose a free port; the constructor reads the chosen one back with
// getsockname.
RecordingPanel::RecordingPanel() : RecordingPanel(0) {}

RecordingPanel::RecordingPanel(int port) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
  const int on = 1;
  // Without SO_REUSEADDR, binding a port that an earlier panel used would fail while its old
  // connections are in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a panel back on its port
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to loopback, so only local processes can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 512) != 0) {
    throw std::runtime_error("bind/listen: " + std::string(strerror(errno)));
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts last, after port_ and listenFd_ are set, because it reads members of
  // this object.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RecordingPanel::~RecordingPanel() {
  // Set before the shutdown so acceptLoop, woken by the failing accept4, ends instead of retrying.
  stopping_ = true;
  shutdown(listenFd_, SHUT_RDWR);
  // Joined before conns_ is taken so no connection thread can be added after the swap below.
  acceptor_.join();
  close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    // Shutting down every open connection makes a serve thread blocked in recv get zero and
    // return.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    // Threads are moved out so they are joined without holding mu_, which each serve thread needs
    // to finish.
    conns.swap(conns_);
  }
  // Wakes serve threads waiting on a held answer; they see stopping_ and close without answering.
  changed_.notify_all();
  for (std::thread& t : conns) t.join();
}

std::string RecordingPanel::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RecordingPanel::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void RecordingPanel::release() {
  {
    // The flag is cleared under the lock, and notify_all runs after the lock is dropped so woken
    // serve threads can take mu_ at once; each held thread then sends its 200.
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  changed_.notify_all();
}

size_t RecordingPanel::heldCount() {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Returns a copy taken under the lock, so the caller can walk it while serve threads keep
// appending.
std::vector<PanelRequest> RecordingPanel::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<nlohmann::json> RecordingPanel::waitForResult(const std::string& taskID,
                                                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  // The predicate runs again after every notify, rescanning all recorded requests from the first;
  // with allow_exceptions false a body that is not JSON parses as discarded and is skipped, and
  // the first matching request in arrival order wins.
  changed_.wait_for(lock, limit, [&] {
    for (const PanelRequest& r : requests_) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.value("task_id", "") == taskID) {
        // Each way the body differs from the API contract is reported as a test failure, but the
        // result is still returned.
        for (const std::string& problem : ApiContract::Get().checkResultPost(r.body)) {
          ADD_FAILURE() << "result post of " << taskID << ", not as docs/openapi.yaml says: " << problem;
        }
        found = j;
        return true;
      }
    }
    return false;
  });
  // Stays empty when limit passes with no matching request.
  return found;
}

bool RecordingPanel::waitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Held requests are already in requests_, so they count here too.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool RecordingPanel::waitForHeld(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return held_.size() >= n; });
}

void RecordingPanel::acceptLoop() {
  while (!stopping_) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Only these two errors are retried; any other, including the one caused by shutting down
      // the listening socket, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Checked under mu_ so no connection thread is started once stopping_ is set.
    if (stopping_) {
      close(fd);
      return;
    }
    openFds_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void RecordingPanel::serve(int fd) {
  PanelRequest req;
  if (readRequest(fd, &req)) {
    // The request is recorded and its fd added to held_ before waiting, so requests(), heldCount()
    // and the wait helpers see it even while its answer is held.
    std::unique_lock lock(mu_);
    requests_.push_back(req);
    held_.push_back(fd);
    changed_.notify_all();
    // When holding_ is false the predicate is already true and the answer goes out at once.
    changed_.wait(lock, [&] { return !holding_ || stopping_; });
    held_.erase(std::find(held_.begin(), held_.end(), fd));
    // Unlocked before sending so a slow peer does not block other connections.
    lock.unlock();
    if (!stopping_) sendAll(fd, kOK, strlen(kOK));
  }
  std::lock_guard lock(mu_);
  // Removing the fd from openFds_ and closing it under the same lock keeps the destructor from
  // shutting down an fd number that was already closed.
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
  close(fd);
}

}  // namespace e2e
