// The HTTP server: libmicrohttpd's callbacks turned into Router calls.
//
// One Exchange lives per request, from the request line (URI callback) to the
// end of the answer (completion callback). libmicrohttpd calls the access
// handler once when the headers are in, once per piece of body, and once at
// the end of the body; the route handler runs in that last call, on the
// connection's own thread, so it may block. A small answer over TLS is held
// until libmicrohttpd has handed all of it over and leaves as one record
// (tls_answer.h).
//
// Each security set with a certificate of its own runs on a libmicrohttpd
// daemon of its own: a reload quiesces the daemon (it stops accepting and
// hands back the listening socket, its connections go on) and starts a new
// one on the same socket. A reaper thread stops quiesced daemons once their
// last connection has closed.
#include "api/server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "api/access_gate.h"
#include "api/access_log.h"
#include "api/connection_watch.h"
#include "api/form_reader.h"
#include "api/http_probe.h"
#include "api/listen_socket.h"
#include "api/memory_budget.h"
#include "api/tls_answer.h"
#include "logger/logger.h"
#include "logger/rate_limit.h"
#include "util/c_handle.h"
#include "util/xml_escape.h"

namespace api {

namespace {

using DaemonPtr = util::CHandle<MHD_Daemon, MHD_stop_daemon>;

// One libmicrohttpd daemon and the set it was started with (its PEM texts
// must outlive it).
struct Daemon {
  DaemonPtr handle;
  std::shared_ptr<const ServerSecurity> security;
};

// What the server remembers of one connection: the security generation
// under which its client certificate was last checked, and the outcome.
struct ConnectionState {
  ConnectionWatch::Entry* watch = nullptr;  // its deadlines; null when the watch does not know it
  uint64_t checkedGeneration = 0;
  std::string clientRefusal;  // why the certificate was refused; "" when accepted
  bool tcpCorkCleared = false;  // libmicrohttpd's TCP_CORK is off for good (tls_answer.h)
};

// Answers up to this size over TLS leave as one record (tls_answer.h): the
// agent's JSON answers are smaller. GnuTLS keeps the buffer of the largest
// answer held on a connection until the connection ends.
constexpr size_t kHeldAnswerLimit = 4 * 1024;

}  // namespace

struct Server::Impl {
  std::shared_ptr<Router> router;
  ServerOptions options;
  std::shared_ptr<MemoryBudget> formBudget;
  // The server's own error reports: a client can provoke them at will.
  logger::RateLimit reports{10, std::chrono::minutes(1)};
  std::unique_ptr<ConnectionWatch> watch;  // after `reports`, which its thread uses

  using Clock = ConnectionWatch::Clock;
  Clock::duration headerTimeout() const { return std::chrono::seconds(options.headerTimeoutSeconds); }
  Clock::duration idleTimeout() const { return std::chrono::seconds(options.idleTimeoutSeconds); }

  RefusalLog refusals;

  // The set in force and its generation (bumped by every reload).
  mutable std::mutex securityMu;
  std::shared_ptr<const ServerSecurity> security;  // guarded by securityMu; never null
  uint64_t generation = 1;                         // guarded by securityMu

  std::mutex daemonsMu;
  Daemon active;                // guarded by daemonsMu: the accepting daemon
  std::vector<Daemon> retired;  // guarded by daemonsMu: quiesced, serving their last connections
  bool stopping = false;        // guarded by daemonsMu
  std::condition_variable reaperWake;
  std::thread reaper;

  std::pair<std::shared_ptr<const ServerSecurity>, uint64_t> current() const {
    std::lock_guard lock(securityMu);
    return {security, generation};
  }

  // Starts a daemon on the listening socket `fd` with the TLS set-up of `sec`.
  DaemonPtr startDaemon(int fd, const ServerSecurity& sec);
  // Stops retired daemons without connections, until the server stops.
  void reap();
  // Whether the request may go on (kNone), else why not, in words for the
  // log in `why`.
  Refusal admit(MHD_Connection* c, const Request& req, bool openRoute, std::string& why);
};

namespace {

// Holds the answer about to be queued when the connection speaks TLS.
HeldTlsAnswer holdTlsAnswer(MHD_Connection* c) {
  const MHD_ConnectionInfo* tls = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (tls == nullptr || tls->tls_session == nullptr) return {};
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (fd == nullptr) return {};
  return HeldTlsAnswer::hold(static_cast<gnutls_session_t>(tls->tls_session), fd->connect_fd);
}

// Decodes %XX escapes of a request path; nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex(raw[i + 1]);
    const int lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string peerIP(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  const sockaddr* sa = info->client_addr;
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, ip, sizeof ip);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, &a.s6_addr[12], ip, sizeof ip);
    } else {
      ::inet_ntop(AF_INET6, &a, ip, sizeof ip);
    }
  }
  return ip;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key ? key : "",
                                                                                   value ? value : "");
  return MHD_YES;
}

void logSuppressed(uint64_t n) {
  if (n > 0) LOGF("http server: %d more reports suppressed (at most 10 a minute are written)", n);
}

void logFromMHD(void* cls, const char* fmt, va_list ap) {
  auto* impl = static_cast<Server::Impl*>(cls);
  const logger::RateLimit::Decision d = impl->reports.admit(logger::RateLimit::Clock::now());
  logSuppressed(d.suppressed);
  if (!d.write) return;
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  std::string_view text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  LOGF("http server: %s", text);
}

// The connection's entry in the watch (set when it opened).
ConnectionWatch::Entry* watchEntry(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  const auto* state = info ? static_cast<const ConnectionState*>(info->socket_context) : nullptr;
  return state ? state->watch : nullptr;
}

}  // namespace

// One request from its request line to the end of its answer.
class Exchange {
 public:
  Exchange(Server::Impl& srv, std::string rawURI, ConnectionWatch::Entry* watch)
      : srv_(srv), rawURI_(std::move(rawURI)), watch_(watch) {}

  // Headers are in: route the request and prepare for its body.
  MHD_Result begin(MHD_Connection* c, const char* method) {
    start_ = std::chrono::steady_clock::now();
    // The head is in: the body has its first headerTimeout before its rate
    // counts.
    ConnectionWatch::setDeadline(watch_, bodyDeadline());
    req_.method_ = method ? method : "";
    const size_t q = rawURI_.find('?');
    const std::string_view rawPath = std::string_view(rawURI_).substr(0, q);
    if (q != std::string::npos) req_.rawQuery_ = rawURI_.substr(q + 1);
    std::optional<std::string> path = unescapePath(rawPath);
    bool badURI = !path;
    for (unsigned char ch : rawURI_) badURI = badURI || ch < 0x20 || ch == 0x7F;
    if (badURI) {
      // Not an answer of the router: no access line.
      resp_.send(400, "text/plain; charset=utf-8", "400 Bad Request");
      return queue(c);
    }
    req_.path_ = std::move(*path);
    MHD_get_connection_values(c, MHD_HEADER_KIND, &collectHeader, &req_.headers_);

    const Router& router = *srv_.router;
    Router::Resolution res = router.resolve(req_.method_, req_.path_, req_.rawQuery_);
    const bool open = res.kind == Router::Resolution::Kind::kRoute && res.route->access == Access::kOpen;
    std::string why;
    if (const Refusal r = srv_.admit(c, req_, open, why); r != Refusal::kNone) return refuse(c, r, why);
    switch (res.kind) {
      case Router::Resolution::Kind::kRedirect:
        resp_.setHeader("Location", res.location);
        if (req_.method_ == "GET" || req_.method_ == "HEAD") {
          resp_.send(res.status, "text/html; charset=utf-8",
                     "<a href=\"" + util::htmlEscape(res.location) + "\">" +
                         (res.status == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
        } else {
          resp_.send(res.status, "", "");
        }
        return queue(c);
      case Router::Resolution::Kind::kNotFound:
        Router::notFound(resp_);
        logged_ = true;
        finishHandling(c);
        return queue(c);
      case Router::Resolution::Kind::kRoute:
        break;
    }
    route_ = res.route;
    req_.params_ = std::move(res.params);
    logged_ = true;

    const BodyPolicy& body = route_->body;
    if (body.kind == BodyPolicy::Kind::kWhole || body.kind == BodyPolicy::Kind::kForm) {
      const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const uint64_t declared = len ? std::strtoull(len, nullptr, 10) : 0;
      if (declared > body.limit) return answerTooLarge(c);
      if (body.kind == BodyPolicy::Kind::kWhole) req_.body_.reserve(declared);  // no doubling past the body's size
    }
    if (body.kind == BodyPolicy::Kind::kForm) {
      const char* ct = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
      form_ = std::make_unique<FormBuilder>(req_.form_, c, ct ? ct : "", srv_.formBudget, body.form);
    }
    return MHD_YES;
  }

  // A piece of the body.
  MHD_Result body(const char* data, size_t size) {
    received_ += size;
    if (queued_ || !route_) return MHD_YES;  // answered already: drop the rest
    ConnectionWatch::setDeadline(watch_, bodyDeadline());
    const BodyPolicy& body = route_->body;
    if (body.kind == BodyPolicy::Kind::kWhole) {
      // Past the bound (a chunked body, whose length was not declared) the
      // rest is dropped as it arrives; the server cannot answer before the
      // body has ended.
      if (tooLarge_ || req_.body_.size() + size > body.limit) {
        tooLarge_ = true;
        std::string().swap(req_.body_);
        return MHD_YES;
      }
      req_.body_.append(data, size);
    } else if (form_) {
      // Past the bound the form is dropped with its spilled parts and the
      // rest of the body as it arrives.
      formBytes_ += size;
      if (formBytes_ > body.limit) {
        tooLarge_ = true;
        form_->abandon("request body too large");
        form_.reset();
        return MHD_YES;
      }
      form_->feed(data, size);
    }
    return MHD_YES;
  }

  // The body is complete: run the handler and queue its answer.
  MHD_Result end(MHD_Connection* c) {
    if (queued_ || !route_) return MHD_YES;
    if (tooLarge_) return answerTooLarge(c);
    if (form_) form_->finish();
    // A handler may wait long (for room in the task queue); that is not an
    // idle connection, so the idle clock stops while it runs.
    ConnectionWatch::setDeadline(watch_, {});
    if (!watch_) MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    srv_.router->serve(*route_, req_, resp_);
    if (!watch_) MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, srv_.options.idleTimeoutSeconds);
    finishHandling(c);
    return queue(c);
  }

  // Sends a held answer (libmicrohttpd has handed all of it over).
  void releaseAnswer(MHD_Connection* c, MHD_RequestTerminationCode toe) {
    if (!held_.held()) return;
    // An answer cut short by an error or a stop is not waited for. Else the
    // wait ends at the idle time-out; the watch shuts the socket down at
    // about that time too (its deadline was set when the answer was queued).
    const auto now = Server::Impl::Clock::now();
    if (!held_.release(toe == MHD_REQUEST_TERMINATED_COMPLETED_OK ? now + srv_.idleTimeout() : now)) return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    if (state == nullptr || !state->tcpCorkCleared) {
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const bool cleared = fd != nullptr && clearTcpCork(fd->connect_fd);
      if (state) state->tcpCorkCleared = cleared;
    }
  }

  // The answer is sent (or the connection is gone): write the access line.
  void completed(MHD_RequestTerminationCode toe) {
    // A kept-alive connection may idle, then must send its next head in time.
    ConnectionWatch::setDeadline(watch_, ConnectionWatch::Clock::now() + srv_.idleTimeout() + srv_.headerTimeout());
    if (!logged_ || !handled_) return;
    AccessRecord rec;
    rec.end = end_;
    rec.latency = latency_;
    rec.status = resp_.status();
    rec.clientIP = clientIP(req_, peer_, srv_.options.trustedProxies);
    rec.method = req_.method_;
    if (route_) rec.route = route_->pattern;
    rec.path = req_.path_;
    rec.rawQuery = req_.rawQuery_;
    rec.errors = resp_.errors();
    if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK && toe != MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN) {
      rec.errors.push_back(toe == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED
                               ? "answer not sent: connection timed out"
                           : toe == MHD_REQUEST_TERMINATED_CLIENT_ABORT
                               ? "answer not sent: client closed the connection"
                               : "answer not sent: connection error");
    }
    srv_.router->logAccess(rec);
  }

 private:
  // When the body must have arrived so far: headerTimeout after the head,
  // plus the time its bytes take at the minimum rate; and in any case within
  // the idle time of its last piece.
  ConnectionWatch::Clock::time_point bodyDeadline() const {
    const auto idle = ConnectionWatch::Clock::now() + srv_.idleTimeout();
    const uint64_t rate = srv_.options.minBodyRate;
    if (rate == 0) return idle;
    const auto allowance = std::chrono::duration<double>(static_cast<double>(received_) / static_cast<double>(rate));
    return std::min(idle, start_ + srv_.headerTimeout() +
                              std::chrono::duration_cast<ConnectionWatch::Clock::duration>(allowance));
  }

  // Answers a request that the access check refused, before its body is
  // read, and closes the connection after the answer.
  MHD_Result refuse(MHD_Connection* c, Refusal r, const std::string& why) {
    if (r == Refusal::kClientCert) {
      resp_.json(403, {{"error", "доступ запрещён"}});
    } else {
      resp_.json(401, {{"error", "требуется авторизация"}});
      resp_.setHeader("WWW-Authenticate", "Bearer");
    }
    resp_.setHeader("Connection", "close");
    logged_ = true;
    finishHandling(c);
    srv_.refusals.note(peer_, req_.method_, req_.path_, why);
    return queue(c);
  }

  MHD_Result answerTooLarge(MHD_Connection* c) {
    if (route_->body.tooLarge) {
      route_->body.tooLarge(req_, resp_);
    } else {
      resp_.send(413, "text/plain; charset=utf-8", "413 Request Entity Too Large");
    }
    finishHandling(c);
    // When the length was declared, this runs before any of the body is
    // read: the server answers and closes the connection instead of
    // reading it.
    return queue(c);
  }

  void finishHandling(MHD_Connection* c) {
    handled_ = true;
    end_ = std::chrono::system_clock::now();
    latency_ = std::chrono::steady_clock::now() - start_;
    peer_ = peerIP(c);
  }

  MHD_Result queue(MHD_Connection* c) {
    queued_ = true;
    const std::string& body = resp_.body();
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!resp_.contentType().empty()) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, resp_.contentType().c_str());
    }
    for (const auto& [k, v] : resp_.headers()) MHD_add_response_header(r, k.c_str(), v.c_str());
    if (body.size() <= kHeldAnswerLimit) held_ = holdTlsAnswer(c);
    const MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(resp_.status()), r);
    MHD_destroy_response(r);
    // The client has the idle time to take the answer.
    ConnectionWatch::setDeadline(watch_, ConnectionWatch::Clock::now() + srv_.idleTimeout());
    return ok;
  }

  Server::Impl& srv_;
  std::string rawURI_;
  ConnectionWatch::Entry* watch_;  // null when the watch does not know the connection
  uint64_t received_ = 0;          // body bytes so far
  Request req_;
  Response resp_;
  const Router::Route* route_ = nullptr;
  std::unique_ptr<FormBuilder> form_;
  HeldTlsAnswer held_;  // a small answer over TLS, until libmicrohttpd is done with it
  bool started_ = false;
  bool queued_ = false;   // an answer is queued
  bool logged_ = false;   // the request gets an access line
  bool handled_ = false;  // the answer is decided
  bool tooLarge_ = false;  // the body passed the route's bound
  uint64_t formBytes_ = 0;  // of a form body, so far
  std::chrono::steady_clock::time_point start_;
  std::chrono::system_clock::time_point end_;
  std::chrono::nanoseconds latency_{0};
  std::string peer_;
  friend MHD_Result onRequest(void*, MHD_Connection*, const char*, const char*, const char*,
                              const char*, size_t*, void**);
};

namespace {

// The callbacks below are called from C: nothing may be thrown through them.
// Route handlers are guarded by the router; what is left (running out of
// memory) closes the connection.

void* onURI(void* cls, const char* uri, MHD_Connection* c) {
  try {
    // Owned by libmicrohttpd until onCompleted takes it back.
    return std::make_unique<Exchange>(*static_cast<Server::Impl*>(cls), uri ? uri : "", watchEntry(c)).release();
  } catch (...) {
    return nullptr;
  }
}

void onCompleted(void*, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode toe) {
  std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*conCls));
  *conCls = nullptr;
  if (ex) ex->releaseAnswer(c, toe);
  try {
    if (ex) ex->completed(toe);
  } catch (...) {
    // The access line is lost; the connection is done with either way.
  }
}

// A connection opens (its head deadline starts) or is done with (before the
// server closes its descriptor).
void onConnection(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Server::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
      if (!info) throw std::bad_alloc();
      auto state = std::make_unique<ConnectionState>();
      // The head is due within headerTimeout, and no later than an idle
      // connection would be closed.
      state->watch = impl->watch->opened(
          info->connect_fd, Server::Impl::Clock::now() + std::min(impl->headerTimeout(), impl->idleTimeout()));
      *socketContext = state.release();  // owned by libmicrohttpd until CLOSED takes it back
    } catch (...) {
      // Out of memory: the server's own idle time-out is all there is.
      MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, impl->options.idleTimeoutSeconds);
    }
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    std::unique_ptr<ConnectionState> state(static_cast<ConnectionState*>(*socketContext));
    *socketContext = nullptr;
    if (state) impl->watch->closed(state->watch);
  }
}

}  // namespace

Refusal Server::Impl::admit(MHD_Connection* c, const Request& req, bool openRoute, std::string& why) {
  const auto [sec, gen] = current();
  if (sec->mutualTLS()) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    ConnectionState fresh;
    if (state == nullptr) state = &fresh;
    if (state->checkedGeneration != gen) {
      // Checked once per connection, and again after a reload.
      const MHD_ConnectionInfo* tls = MHD_get_connection_info(c, MHD_CONNECTION_INFO_GNUTLS_SESSION);
      const util::Status ok =
          sec->tls->clients->verify(tls ? static_cast<gnutls_session_t>(tls->tls_session) : nullptr);
      state->checkedGeneration = gen;
      state->clientRefusal = ok ? std::string() : ok.error().text();
    }
    if (!state->clientRefusal.empty()) {
      why = state->clientRefusal;
      return Refusal::kClientCert;
    }
  }
  if (openRoute || sec->token.empty()) return Refusal::kNone;
  const Refusal r = checkBearer(req.header("Authorization"), sec->token);
  if (r == Refusal::kNoToken) why = "no bearer token";
  if (r == Refusal::kWrongToken) why = "wrong bearer token";
  return r;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                     const char* uploadData, size_t* uploadSize, void** conCls) try {
  auto* ex = static_cast<Exchange*>(*conCls);
  if (!ex) {
    // No URI callback ran (or it ran out of memory): make the state here.
    auto made = std::make_unique<Exchange>(*static_cast<Server::Impl*>(cls), "", watchEntry(c));
    ex = made.get();
    *conCls = made.release();  // owned by libmicrohttpd until onCompleted
  }
  if (!ex->started_) {
    ex->started_ = true;
    return ex->begin(c, method);
  }
  if (*uploadSize > 0) {
    const size_t n = *uploadSize;
    *uploadSize = 0;
    return ex->body(uploadData, n);
  }
  return ex->end(c);
} catch (...) {
  return MHD_NO;
}

DaemonPtr Server::Impl::startDaemon(int fd, const ServerSecurity& sec) {
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG | MHD_USE_ITC;  // ITC: quiescing on reload
  std::vector<MHD_OptionItem> tls;
  if (sec.tls) {
    flags |= MHD_USE_TLS;
    // libmicrohttpd keeps these pointers; the set outlives the daemon.
    tls.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(sec.tls->certPem.c_str())});
    tls.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(sec.tls->keyPem.c_str())});
    tls.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTLSPriorities)});
    if (!sec.tls->clientCAPem.empty()) {
      // Makes the server ask for a client certificate; admit() checks it.
      tls.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(sec.tls->clientCAPem.c_str())});
    }
  }
  tls.push_back({MHD_OPTION_END, 0, nullptr});
  return DaemonPtr(MHD_start_daemon(
      flags, 0, nullptr, nullptr, &onRequest, this,
      MHD_OPTION_EXTERNAL_LOGGER, &logFromMHD, this,  // first, so it gets every message
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.connectionMemoryBytes,
      // None of the server's own: the watch keeps every deadline (head, body,
      // answer, idle). The server's time-out counts in whole seconds and, in
      // the last second before it, polls without waiting: every connection
      // that reaches it spins a thread for that second.
      MHD_OPTION_CONNECTION_TIMEOUT, 0u,
      // Per daemon: after a reload, the retired daemon's last connections
      // count apart until they are done.
      MHD_OPTION_CONNECTION_LIMIT, options.maxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, options.maxConnectionsPerIP,
      MHD_OPTION_URI_LOG_CALLBACK, &onURI, this,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
      MHD_OPTION_ARRAY, tls.data(),
      MHD_OPTION_END));
}

void Server::Impl::reap() {
  std::unique_lock lock(daemonsMu);
  while (!stopping) {
    reaperWake.wait_for(lock, std::chrono::milliseconds(200));
    std::erase_if(retired, [](const Daemon& d) {
      const MHD_DaemonInfo* info = MHD_get_daemon_info(d.handle.get(), MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
      return info != nullptr && info->num_connections == 0;  // stops it
    });
  }
}

util::Result<std::unique_ptr<Server>> Server::start(const std::string& listen,
                                                    std::shared_ptr<Router> router,
                                                    ServerOptions options) {
  util::Result<ListenSocket> sock = openListenSocket(listen);
  if (!sock) return sock.error();

  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.router = std::move(router);
  impl.security = options.security ? options.security : std::make_shared<const ServerSecurity>();
  impl.options = std::move(options);
  impl.options.security = nullptr;  // the one in force is impl.security
  impl.formBudget = std::make_shared<MemoryBudget>(impl.options.uploadMemoryBudget);
  impl.watch = std::make_unique<ConnectionWatch>(
      [&impl] { logSuppressed(impl.reports.flush(logger::RateLimit::Clock::now())); });
  s->port_ = sock->port;
  socklen_t addrLen = sizeof s->address_;
  if (::getsockname(sock->fd.get(), reinterpret_cast<sockaddr*>(&s->address_), &addrLen) != 0) {
    s->address_.ss_family = AF_UNSPEC;  // answers() then says no
  }

  impl.active = {impl.startDaemon(sock->fd.get(), *impl.security), impl.security};
  if (!impl.active.handle) return util::Error("listen tcp: the HTTP server could not be started");
  (void)sock->fd.release();  // the daemon closes it when it stops
  impl.reaper = std::thread([&impl] { impl.reap(); });
  return s;
}

util::Status Server::reload(std::shared_ptr<const ServerSecurity> security) {
  if (!security) security = std::make_shared<const ServerSecurity>();
  std::lock_guard lock(impl_->daemonsMu);
  const ServerSecurity& running = *impl_->active.security;
  const bool sameTLS = running.tls.has_value() == security->tls.has_value() &&
                       (!running.tls || (running.tls->certPem == security->tls->certPem &&
                                         running.tls->keyPem == security->tls->keyPem &&
                                         running.tls->clientCAPem == security->tls->clientCAPem));
  if (!sameTLS) {
    const MHD_socket fd = MHD_quiesce_daemon(impl_->active.handle.get());
    if (fd == MHD_INVALID_SOCKET) return util::Error("cannot hand over the listening socket");
    DaemonPtr next = impl_->startDaemon(fd, *security);
    if (!next) {
      // Serve on with what ran before rather than not at all.
      DaemonPtr again = impl_->startDaemon(fd, running);
      if (!again) {
        ::close(fd);
        return util::Error("the HTTP server could not be restarted: no longer serving");
      }
      impl_->retired.push_back(std::move(impl_->active));
      impl_->active = {std::move(again), impl_->retired.back().security};
      return util::Error("the HTTP server could not be started with the new certificate");
    }
    impl_->retired.push_back(std::move(impl_->active));
    impl_->active = {std::move(next), security};
  }
  std::lock_guard slock(impl_->securityMu);
  impl_->security = std::move(security);
  ++impl_->generation;
  return {};
}

Server::~Server() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->daemonsMu);
    impl_->stopping = true;
  }
  impl_->reaperWake.notify_all();
  if (impl_->reaper.joinable()) impl_->reaper.join();
  impl_->retired.clear();
  impl_->active.handle.reset();
}

bool Server::answers(std::string_view path, std::chrono::milliseconds limit) const {
  return answersHTTP(address_, path, limit);
}

util::Status listenAndServe(const std::string& listen, std::shared_ptr<Router> router, ServerOptions options,
                            const std::function<void(const Server&)>& onServing) {
  util::Result<std::unique_ptr<Server>> server = Server::start(listen, std::move(router), std::move(options));
  if (!server) return server.error();
  if (onServing) onServing(**server);
  // Serving runs on the server's own threads; accept failures (such as
  // running out of descriptors) are logged there and retried, so serving,
  // once started, does not end.
  std::mutex mu;
  std::condition_variable forever;
  std::unique_lock lock(mu);
  forever.wait(lock, [] { return false; });
  return util::Error("serving stopped");
}

}  // namespace api
