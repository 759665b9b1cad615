// One bounded HTTP exchange with a server, for its liveness.
#include "api/http_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/unique_fd.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // Loops so that a poll cut short by a signal (EINTR) is retried with the time left worked out
  // again, not with the full wait.
  for (;;) {
    // Truncated to whole milliseconds: with 0.4 ms left, `left` is 0 and the wait ends as a
    // time-out rather than as a zero-timeout poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or error also counts as ready, so the caller learns the real outcome from SO_ERROR
    // or recv instead of waiting out the deadline.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool answersHTTP(const sockaddr_storage& addrIn, std::string_view path, std::chrono::milliseconds limit) {
  // One deadline covers connect, send and receive together, so the whole probe takes at most
  // `limit`.
  const auto deadline = Clock::now() + limit;
  sockaddr_storage addr = addrIn;
  socklen_t len = 0;
  if (addr.ss_family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(addr);
    // A wildcard address cannot be connected to as it stands; loopback reaches the same listener
    // from this host.
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else if (addr.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) a.sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }

  util::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A non-blocking connect normally returns EINPROGRESS; the socket turning writable marks the
    // end of the attempt, whether it succeeded or not.
    if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t errLen = sizeof err;
    // SO_ERROR holds the connect's result, e.g. ECONNREFUSED when nothing listens on the port.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) return false;
  }
  if (path.empty()) return true;  // a connection is all that was asked for

  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL makes a peer that has already closed give EPIPE here instead of raising SIGPIPE
    // in the process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }

  std::string head;
  char buf[256];
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd.get(), POLLIN, deadline)) return false;
    } else {
      break;  // closed, or an error
    }
  }
  // Any status counts as alive, e.g. "HTTP/1.1 500 Internal Server Error"; a peer that closes
  // before the first CRLF does not.
  return head.rfind("HTTP/1.", 0) == 0 && head.find("\r\n") != std::string::npos;
}

}  // namespace api
