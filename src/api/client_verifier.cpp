// Client certificate checks on a finished TLS handshake.
#include "api/client_verifier.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace api {

namespace {

using Cert = util::CHandle<gnutls_x509_crt_int, gnutls_x509_crt_deinit>;

// Keeps chains of unusual length from costing much; real ones have 1-3.
constexpr unsigned kMaxChain = 8;

// GnuTLS writes the reasons for the status bits into a newly allocated datum, which is copied and
// then freed. If printing fails, a fixed text is returned instead.
std::string verificationText(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate not trusted";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

// The common name and the alternative names of `crt`, as texts.
std::vector<std::string> namesOf(gnutls_x509_crt_t crt) {
  std::vector<std::string> names;
  std::array<char, 1024> buf{};
  size_t size = buf.size();
  // Only the first common name (index 0) is taken. size goes in as the buffer's room and comes
  // back as the length written.
  if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf.data(), &size) >= 0) {
    names.emplace_back(buf.data(), size);
  }
  for (unsigned seq = 0;; ++seq) {
    // size is reset on every pass because the previous call overwrote it with that entry's length.
    size = buf.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, buf.data(), &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // An entry longer than 1024 bytes is skipped and the next sequence number is tried. Any other
    // negative code ends the scan.
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;  // too long to be one of ours
    if (type < 0) break;
    if (type == GNUTLS_SAN_DNSNAME || type == GNUTLS_SAN_RFC822NAME || type == GNUTLS_SAN_URI) {
      names.emplace_back(buf.data(), size);
    } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
      char ip[INET6_ADDRSTRLEN] = "";
      if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, buf.data(), ip, sizeof ip)) names.emplace_back(ip);
    }
  }
  return names;
}

}  // namespace

util::Result<std::shared_ptr<const ClientVerifier>> ClientVerifier::create(const std::string& caPem,
                                                                           std::vector<std::string> names) {
  gnutls_x509_trust_list_t raw = nullptr;
  if (gnutls_x509_trust_list_init(&raw, 0) < 0) return util::Error("cannot create a trust list");
  std::shared_ptr<ClientVerifier> v(new ClientVerifier());
  // The handle takes the list at once, so it is released on every error return below.
  v->trust_.reset(raw);
  const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(caPem.data())),
                           static_cast<unsigned>(caPem.size())};
  const int added = gnutls_x509_trust_list_add_trust_mem(raw, &pem, nullptr, GNUTLS_X509_FMT_PEM, 0, 0);
  if (added < 0) return util::Error(gnutls_strerror(added));
  // The count added is zero when the PEM text holds no certificate, and that case is refused like
  // a parse error.
  if (added == 0) return util::Error("no certificate in the file");
  v->names_ = std::move(names);
  return std::shared_ptr<const ClientVerifier>(std::move(v));
}

util::Status ClientVerifier::verify(gnutls_session_t session) const {
  if (session == nullptr) return util::Error("not a TLS connection");
  unsigned n = 0;
  const gnutls_datum_t* der = gnutls_certificate_get_peers(session, &n);
  if (der == nullptr || n == 0) return util::Error("no client certificate");
  // Certificates past the eighth are dropped before verification.
  n = std::min(n, kMaxChain);
  std::vector<Cert> owned;
  std::vector<gnutls_x509_crt_t> chain;
  for (unsigned i = 0; i < n; ++i) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return util::Error("out of memory");
    // Each certificate goes into `owned` before import, so it is freed on every return, including
    // a failed import.
    owned.emplace_back(crt);
    if (gnutls_x509_crt_import(crt, &der[i], GNUTLS_X509_FMT_DER) < 0) {
      return util::Error("client certificate cannot be read");
    }
    chain.push_back(crt);
  }
  // The leaf must allow TLS client authentication, which is passed to the check as a key purpose
  // OID.
  gnutls_typed_vdata_st purpose{};
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT));
  unsigned status = 0;
  const int rc = gnutls_x509_trust_list_verify_crt2(trust_.get(), chain.data(), static_cast<unsigned>(chain.size()),
                                                    &purpose, 1, 0, &status, nullptr);
  // A negative rc means the check itself could not run. A nonzero status means it ran and rejected
  // the chain, with the bits of status giving the reasons.
  if (rc < 0) return util::Error(std::string("client certificate check failed: ") + gnutls_strerror(rc));
  if (status != 0) return util::Error("client certificate refused: " + verificationText(status));
  if (names_.empty()) return {};
  // Only the leaf, chain[0], is matched, and a match needs exact equality with one of the
  // configured names.
  for (const std::string& name : namesOf(chain[0])) {
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return {};
  }
  return util::Error("client certificate names none of tls_client_names");
}

}  // namespace api
