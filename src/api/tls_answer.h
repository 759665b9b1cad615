// Small answers over TLS leave as one record in one write.
//
// libmicrohttpd hands an answer's header and its body to GnuTLS one after the
// other, so each becomes a TLS record of its own, encrypted and sent with a
// system call of its own. Holding the session's records from the moment an
// answer is queued until libmicrohttpd is done with it (its completion
// callback) sends header and body as one record:
//
//   HeldTlsAnswer held = HeldTlsAnswer::hold(session, fd);  // before MHD_queue_response
//   ...                                      // libmicrohttpd "sends": GnuTLS keeps it
//   held.release(deadline);                  // in the completion callback
//   if (!corkCleared) corkCleared = clearTcpCork(fd);
//
// Only for a server that gives every connection a thread of its own: release
// may wait for a slow reader, as libmicrohttpd itself would.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>

namespace api {

class HeldTlsAnswer {
 public:
  using Clock = std::chrono::steady_clock;

  HeldTlsAnswer() = default;
  // From now on what is written to `session` (whose socket is `fd`) is kept
  // in the session instead of being sent.
  static HeldTlsAnswer hold(gnutls_session_t session, int fd);

  HeldTlsAnswer(HeldTlsAnswer&& other) noexcept;
  HeldTlsAnswer& operator=(HeldTlsAnswer&& other) noexcept;
  // One left unreleased is released without waiting.
  ~HeldTlsAnswer();

  bool held() const { return session_ != nullptr; }

  // Sends what was kept, waiting until `deadline` for the socket to take it;
  // the session sends at once again afterwards. False when the connection
  // failed or the client did not take the answer in time; the socket is shut
  // down then, so the server closes the connection.
  bool release(Clock::time_point deadline) noexcept;

 private:
  HeldTlsAnswer(gnutls_session_t session, int fd) : session_(session), fd_(fd) {}

  gnutls_session_t session_ = nullptr;
  int fd_ = -1;
};

// Lets the kernel send at once what is written to `fd` when libmicrohttpd
// has left it corked (TCP_CORK); true when it was corked. See tls_answer.cpp.
bool clearTcpCork(int fd) noexcept;

}  // namespace api
