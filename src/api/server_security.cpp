// Loading and checking the server's security set.
#include "api/server_security.h"

#include <gnutls/gnutls.h>

#include "util/c_handle.h"
#include "util/read_file.h"
#include "util/secret_file.h"

namespace api {

namespace {

using Credentials = util::CHandle<gnutls_certificate_credentials_st, gnutls_certificate_free_credentials>;

// Points at the string's own bytes, so the datum is valid only while `s` lives unchanged; the
// const_cast is there because gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

// Whether the key belongs to the certificate and both are readable, the way
// the server will load them.
util::Status checkKeyPair(const std::string& certPem, const std::string& keyPem) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) < 0) return util::Error("out of memory");
  // Owns `raw` from here, so the credentials are freed on every return below, the error at 29
  // included; the loaded pair is only a test and is discarded.
  const Credentials cred(raw);
  const gnutls_datum_t cert = datum(certPem), key = datum(keyPem);
  const int rc = gnutls_certificate_set_x509_key_mem2(raw, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return util::Error(gnutls_strerror(rc));
  return {};
}

}  // namespace

util::Result<std::shared_ptr<const ServerSecurity>> loadServerSecurity(const SecurityFiles& files) {
  auto sec = std::make_shared<ServerSecurity>();
  // An empty token path leaves `token` as "", meaning no token is required.
  if (!files.tokenFile.empty()) {
    util::Result<std::string> token = util::readSecretFile(files.tokenFile);
    if (!token) return util::Error("auth_token_file: " + token.error().text());
    sec->token = std::move(*token);
  }
  // Without a certificate file there is no TLS part, and keyFile and clientCAFile are not read
  // even when set.
  if (files.certFile.empty()) return std::shared_ptr<const ServerSecurity>(std::move(sec));

  ServerSecurity::TLS tls;
  util::Result<std::string> cert = util::readFile(files.certFile);
  if (!cert) return util::Error("tls_cert_file: " + cert.error().text());
  util::Result<std::string> key = util::readFile(files.keyFile);
  if (!key) return util::Error("tls_key_file: " + key.error().text());
  // The pair is checked while `cert` and `key` still hold the text; they are moved only after it
  // passes.
  if (util::Status pair = checkKeyPair(*cert, *key); !pair) {
    return util::Error("tls_cert_file " + files.certFile + " with tls_key_file " + files.keyFile + ": " +
                       pair.error().text());
  }
  tls.certPem = std::move(*cert);
  tls.keyPem = std::move(*key);
  // Client certificates are considered only when a server certificate was given.
  if (!files.clientCAFile.empty()) {
    util::Result<std::string> ca = util::readFile(files.clientCAFile);
    if (!ca) return util::Error("tls_client_ca_file: " + ca.error().text());
    auto verifier = ClientVerifier::create(*ca, files.clientNames);
    if (!verifier) return util::Error("tls_client_ca_file " + files.clientCAFile + ": " + verifier.error().text());
    tls.clientCAPem = std::move(*ca);
    tls.clients = std::move(*verifier);
  }
  // `tls` is set only after every part loaded, so any failure above returns an error and no
  // partial set.
  sec->tls = std::move(tls);
  return std::shared_ptr<const ServerSecurity>(std::move(sec));
}

}  // namespace api
