#include "api/tls_answer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace api {

HeldTlsAnswer HeldTlsAnswer::hold(gnutls_session_t session, int fd) {
  gnutls_record_cork(session);
  return HeldTlsAnswer(session, fd);
}

HeldTlsAnswer::HeldTlsAnswer(HeldTlsAnswer&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), fd_(other.fd_) {}

HeldTlsAnswer& HeldTlsAnswer::operator=(HeldTlsAnswer&& other) noexcept {
  if (this != &other) {
    release(Clock::now());
    session_ = std::exchange(other.session_, nullptr);
    fd_ = other.fd_;
  }
  return *this;
}

HeldTlsAnswer::~HeldTlsAnswer() { release(Clock::now()); }

bool HeldTlsAnswer::release(Clock::time_point deadline) noexcept {
  if (!held()) return true;
  gnutls_session_t session = std::exchange(session_, nullptr);
  const auto fail = [this] {
    // The rest of the answer stays in the session: the connection must not
    // carry another one.
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  };
  for (;;) {
    // Without GNUTLS_RECORD_WAIT: the socket does not block, and a client
    // that reads nothing must not keep this thread spinning.
    const int rc = gnutls_record_uncork(session, 0);
    if (rc >= 0) return true;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) return fail();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail();
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) return fail();
  }
}

// libmicrohttpd corks the socket (TCP_CORK) before an answer that fits in
// about one packet when it believes the socket uncorked, and from then on
// pushes each answer out by setting TCP_NODELAY once it has sent it, leaving
// the cork on. A held answer leaves after that push, so on a corked socket it
// would wait for the kernel's 200 ms limit. Once cleared, libmicrohttpd still
// believes the socket corked and does not cork it again, so a connection
// needs this until it returns true once.
bool clearTcpCork(int fd) noexcept {
  int corked = 0;
  socklen_t len = sizeof corked;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &len) != 0 || corked == 0) return false;
  const int off = 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off) == 0;
}

}  // namespace api
