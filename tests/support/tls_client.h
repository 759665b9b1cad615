// Test helper: a TLS client on GnuTLS with full control over what it offers
// (versions, client certificate) and what it sees (the server's
// certificate), for testing the server's TLS.
//
//   testsupport::TlsClient c(port, {.caFile = pki.path("ca.pem")});
//   ASSERT_TRUE(c.ok()) << c.error();
//   c.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string answer = c.readResponse();
#pragma once

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace testsupport {

struct TlsOptions {
  std::string caFile;    // verify the server against it ("": no verification)
  std::string certFile;  // client certificate ("": none)
  std::string keyFile;
  std::string priority = "NORMAL";
};

class TlsClient {
 public:
  TlsClient(uint16_t port, const TlsOptions& opts) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      error_ = "connect failed";
      return;
    }
    gnutls_certificate_allocate_credentials(&cred_);
    if (!opts.caFile.empty()) gnutls_certificate_set_x509_trust_file(cred_, opts.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (!opts.certFile.empty()) {
      const int rc = gnutls_certificate_set_x509_key_file(cred_, opts.certFile.c_str(), opts.keyFile.c_str(),
                                                          GNUTLS_X509_FMT_PEM);
      if (rc < 0) {
        error_ = std::string("client certificate: ") + gnutls_strerror(rc);
        return;
      }
    }
    gnutls_init(&session_, GNUTLS_CLIENT);
    const char* errPos = nullptr;
    if (gnutls_priority_set_direct(session_, opts.priority.c_str(), &errPos) < 0) {
      error_ = "bad priority string";
      return;
    }
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
    if (!opts.caFile.empty()) gnutls_session_set_verify_cert(session_, "localhost", 0);
    gnutls_transport_set_int(session_, fd_);
    gnutls_handshake_set_timeout(session_, 10000);
    gnutls_record_set_timeout(session_, 10000);
    int rc;
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0) {
      error_ = gnutls_strerror(rc);
      return;
    }
    ok_ = true;
  }
  ~TlsClient() {
    if (session_) {
      if (ok_) gnutls_bye(session_, GNUTLS_SHUT_WR);
      gnutls_deinit(session_);
    }
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  gnutls_protocol_t version() const { return gnutls_protocol_get_version(session_); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = gnutls_record_send(session_, data.data(), data.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer: the head, then Content-Length bytes of body; stops
  // early when the server closes.
  std::string readResponse() {
    std::string out;
    records_ = 0;
    size_t want = std::string::npos;
    char buf[16384];
    for (;;) {
      if (want == std::string::npos) {
        const size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t len = 0;
          const size_t cl = lowerHead(out.substr(0, end)).find("\r\ncontent-length:");
          if (cl != std::string::npos) len = std::strtoul(out.c_str() + cl + 15, nullptr, 10);
          want = end + 4 + len;
        }
      }
      if (want != std::string::npos && out.size() >= want) return out;
      const ssize_t n = gnutls_record_recv(session_, buf, sizeof buf);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
      ++records_;  // one record per call: buf holds the largest one
    }
  }
  // TLS records the last answer came in.
  unsigned records() const { return records_; }
  // Whether the server closed the connection (seen by readResponse, or now).
  bool closedByServer() {
    if (closed_) return true;
    char c;
    const ssize_t n = gnutls_record_recv(session_, &c, 1);
    return n <= 0 && n != GNUTLS_E_AGAIN;
  }

  // The server's leaf certificate, DER.
  std::string peerCertificate() const {
    unsigned n = 0;
    const gnutls_datum_t* d = gnutls_certificate_get_peers(session_, &n);
    if (d == nullptr || n == 0) return {};
    return std::string(reinterpret_cast<const char*>(d[0].data), d[0].size);
  }
  // Number of certificates the server sent.
  unsigned peerChainLength() const {
    unsigned n = 0;
    gnutls_certificate_get_peers(session_, &n);
    return n;
  }

  // The first certificate of a PEM file, DER.
  static std::string derOfPemFile(const std::string& path) {
    gnutls_datum_t pem{};
    if (gnutls_load_file(path.c_str(), &pem) < 0) return {};
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    std::string out;
    if (gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM) >= 0) {
      gnutls_datum_t der{};
      if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) >= 0) {
        out.assign(reinterpret_cast<const char*>(der.data), der.size);
        gnutls_free(der.data);
      }
    }
    gnutls_x509_crt_deinit(crt);
    gnutls_free(pem.data);
    return out;
  }

 private:
  static std::string lowerHead(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return "\r\n" + s;
  }

  int fd_ = -1;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool ok_ = false;
  bool closed_ = false;
  unsigned records_ = 0;
  std::string error_;
};

}  // namespace testsupport
