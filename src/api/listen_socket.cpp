// The listening socket: address parsing, resolution, socket/bind/listen.
#include "api/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/c_handle.h"
#include "util/syserror.h"

namespace api {
namespace {

// Keeps the "listen tcp: address <addr>:" prefix that operators see in parse failures.
util::Error addrError(std::string_view addr, std::string_view why) {
  return util::Error("listen tcp: address " + std::string(addr) + ": " + std::string(why));
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port".
util::Result<HostPort> splitHostPort(std::string_view addr) {
  // Takes the last colon: in "[::1]:80" that is the port's colon, and in "::1:80" it leaves the
  // host "::1", which is refused below for too many colons.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, "missing port in address");
  HostPort hp;
  // Bracketed forms: "[::1]:80" gives host "::1". "[::1]" has no port. "[::1]x:80" has text
  // between ']' and the colon, so its port is missing. In "[::1]::80" a second colon follows ']',
  // so it has too many colons.
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, "missing port in address");
    if (end + 1 != colon) {
      return addrError(addr, addr[end + 1] == ':' ? "too many colons in address"
                                                  : "missing port in address");
    }
    hp.host = addr.substr(1, end - 1);
    if (hp.host.find('[') != std::string::npos) return addrError(addr, "unexpected '[' in address");
  } else {
    // Unbracketed forms: ":80" gives an empty host (the wildcard), and "a:b:80" gives host "a:b",
    // which is refused.
    hp.host = addr.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return addrError(addr, "too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) {
      return addrError(addr, hp.host.find('[') != std::string::npos ? "unexpected '[' in address"
                                                                    : "unexpected ']' in address");
    }
  }
  hp.port = addr.substr(colon + 1);
  if (hp.port.find_first_of("[]") != std::string::npos) {
    return addrError(addr, hp.port.find('[') != std::string::npos ? "unexpected '[' in address"
                                                                  : "unexpected ']' in address");
  }
  return hp;
}

util::Result<uint16_t> parsePort(std::string_view addr, const std::string& port) {
  // An empty port ("host:") becomes 0, so the kernel picks a free port; openListenSocket reads the
  // chosen one back.
  if (port.empty()) return uint16_t{0};
  bool numeric = true;
  uint64_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so a long digit string cannot overflow `v`: "65536" fails at its
    // last digit, and "0080" gives 80.
    if (v > 0xFFFF) return addrError(addr, "invalid port");
  }
  // Anything non-numeric is looked up as a tcp service name, e.g. "http".
  if (numeric) return static_cast<uint16_t>(v);
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    // s_port is stored in network byte order.
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return util::Error("listen tcp: lookup tcp/" + port + ": unknown port");
}

// "1.2.3.4:80", "[::1]:80" or ":80" for the wildcard.
std::string addrText(const sockaddr_storage& ss, bool wildcard, uint16_t port) {
  std::string out;
  if (!wildcard) {
    char ip[INET6_ADDRSTRLEN] = "";
    const bool v4 = ss.ss_family == AF_INET;
    if (v4) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, ip, sizeof ip);
    } else {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, ip, sizeof ip);
    }
    // IPv6 addresses are bracketed so that the port's colon stays unambiguous, e.g. "[::1]:8080".
    out.append(v4 ? "" : "[").append(ip).append(v4 ? "" : "]");
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace

util::Result<ListenSocket> openListenSocket(std::string_view listen) {
  const std::string_view addr = listen.empty() ? std::string_view(":80") : listen;
  util::Result<HostPort> hp = splitHostPort(addr);
  if (!hp) return hp.error();
  util::Result<uint16_t> port = parsePort(addr, hp->port);
  if (!port) return port.error();

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = false;
  in_addr a4{};
  in6_addr a6{};
  if (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::") {
    wildcard = true;
  } else if (::inet_pton(AF_INET, hp->host.c_str(), &a4) == 1) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_addr = a4;
    len = sizeof sin;
  } else if (::inet_pton(AF_INET6, hp->host.c_str(), &a6) == 1) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = a6;
    len = sizeof sin6;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &found);
    const util::CHandle<addrinfo, freeaddrinfo> res(found);
    // A lookup that succeeds but returns no address is reported as "no such host" too.
    if (rc != 0 || !res) {
      const std::string why = rc == EAI_NONAME || rc == EAI_NODATA || rc == 0 ? "no such host"
                              : rc == EAI_SYSTEM                            ? util::errnoText(errno)
                                                                            : ::gai_strerror(rc);
      return util::Error("listen tcp: lookup " + hp->host + ": " + why);
    }
    const addrinfo* pick = res.get();
    // Takes the first IPv4 result if there is one, else the first result of any family.
    for (const addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
  }

  util::UniqueFd fd;
  if (wildcard) {
    // One dual-stack socket for IPv6 and IPv4; IPv4 alone where the host
    // has no IPv6.
    fd = util::UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // IPV6_V6ONLY off lets IPv4 clients reach this socket as v4-mapped addresses.
    if (fd) {
      int off = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = in6addr_any;
      len = sizeof sin6;
    } else {
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_ANY);
      len = sizeof sin;
    }
  }
  // Every branch has settled the family by now, so the port can go into the matching structure.
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(*port);
  }
  const std::string where = "listen tcp " + addrText(ss, wildcard, *port) + ": ";
  auto failed = [&where](const char* call) {
    // errno is saved first, because building the message strings may change it.
    const int err = errno;
    return util::Error(err, where + call + ": " + util::errnoText(err));
  };
  if (!fd) fd = util::UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed("socket");

  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) return failed("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen");

  ListenSocket sock{std::move(fd), *port};
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // For port 0 this learns the port the kernel chose; if getsockname fails, the requested port is
  // kept.
  if (::getsockname(sock.fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    sock.port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  }
  return sock;
}

bool isLoopbackListen(std::string_view listen) {
  util::Result<HostPort> hp = splitHostPort(listen);
  // A text with no port, or with a malformed one, counts as not loopback; so does a wildcard such
  // as ":80", whose host is empty.
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace api
