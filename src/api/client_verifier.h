// Checking the certificate a TLS client presented: chain to the client CA,
// fit for client authentication, and (when names are given) one of the
// allowed names.
//
//   auto v = api::ClientVerifier::create(caPem, {"panel.example"});
//   util::Status ok = (*v)->verify(session);  // "no client certificate", ...
//
// The names match, byte for byte, the subject's common name or one of its
// alternative names of type DNS, e-mail, URI or IP address (in its usual
// text form: 192.0.2.7, 2001:db8::7).
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "util/c_handle.h"
#include "util/result.h"

namespace api {

class ClientVerifier {
 public:
  // `caPem` holds one or more CA certificates; `names` may be empty (any
  // certificate of the CA is accepted).
  [[nodiscard]] static util::Result<std::shared_ptr<const ClientVerifier>> create(
      const std::string& caPem, std::vector<std::string> names);

  // Succeeds when the peer of `session` is let in; else says why not.
  [[nodiscard]] util::Status verify(gnutls_session_t session) const;

 private:
  static void freeTrustList(gnutls_x509_trust_list_st* l) { gnutls_x509_trust_list_deinit(l, 1); }
  using TrustList = util::CHandle<gnutls_x509_trust_list_st, freeTrustList>;

  ClientVerifier() = default;
  TrustList trust_;
  std::vector<std::string> names_;
};

}  // namespace api
