#include "api/tls_answer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace api {

HeldTlsAnswer HeldTlsAnswer::hold(gnutls_session_t session, int fd) {
  gnutls_record_cork(session);
  return HeldTlsAnswer(session, fd);
}

bool HeldTlsAnswer::release(Clock::time_point deadline, bool clearTcpCork) {
  if (!held()) return true;
  gnutls_session_t session = session_;
  session_ = nullptr;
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
    if (rc >= 0) break;
    if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) return fail();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail();
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) return fail();
  }
  if (clearTcpCork) {
    // libmicrohttpd corks the socket (TCP_CORK) before the first answer of a
    // connection and from then on pushes each answer out by setting
    // TCP_NODELAY once it has sent it. A held answer leaves after that push,
    // so on a corked socket it would wait for the kernel's 200 ms limit.
    // libmicrohttpd does not cork the socket again, so once per connection
    // is enough.
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  return true;
}

}  // namespace api
