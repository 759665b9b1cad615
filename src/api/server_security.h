// Who may use the server: the bearer token, the served certificate and the
// client CA, loaded from their files as one set.
//
//   api::SecurityFiles files{.tokenFile = "/etc/agent/token",
//                            .certFile = "/etc/agent/cert.pem", .keyFile = "/etc/agent/key.pem"};
//   auto sec = api::loadServerSecurity(files);  // "auth_token_file: ... mode 0644 ..."
//   server->reload(*sec);                       // on SIGHUP
//
// A set is immutable once loaded. Loading checks everything the server will
// need (the token file's mode, that the key belongs to the certificate, that
// the CA file holds a certificate), so a set that loads also serves; a
// failure leaves the caller's current set untouched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client_verifier.h"
#include "util/result.h"

namespace api {

// The TLS versions and ciphers the server offers: TLS 1.2 and 1.3 only,
// forward-secret key exchange and AEAD ciphers only, the server's order.
inline constexpr const char* kTLSPriorities =
    "SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";

// Where the set comes from; empty paths leave their part out.
struct SecurityFiles {
  std::string tokenFile;     // the bearer token, mode 0600
  std::string certFile;      // PEM chain, leaf first
  std::string keyFile;       // PEM key of the leaf
  std::string clientCAFile;  // PEM CA certificates of the clients
  std::vector<std::string> clientNames;
};

struct ServerSecurity {
  // The bearer token every route but the open ones needs; "" for none.
  std::string token;

  struct TLS {
    std::string certPem;
    std::string keyPem;
    std::string clientCAPem;  // "" without client certificates
    std::shared_ptr<const ClientVerifier> clients;  // null without client certificates
  };
  std::optional<TLS> tls;

  bool mutualTLS() const { return tls && tls->clients; }
};

[[nodiscard]] util::Result<std::shared_ptr<const ServerSecurity>> loadServerSecurity(const SecurityFiles& files);

}  // namespace api
