// The agent's configuration record and its loader.
//
//   config::Load(config::getConfigPath(args, std::getenv));  // ends the process on failure
//   config::AppConfig.PanelURL    // read by main alone, which hands each subsystem its settings
//
// The configuration is one YAML mapping with the keys "listen", "log_level",
// "workers", "panel_url" and "domain_type", and the optional security keys
// (the API's token and TLS files, the result post's token and TLS files),
// which keep their zero values when the file does not set them, and the
// limits on HTTP clients below, which keep their defaults.
// `AppConfig` is written once by `Load`, on the main thread, before any other
// thread starts; every later reader only reads it, so it has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace config {

struct Config {
  std::string Listen;    // "listen": host:port of the HTTP server
  std::string LogLevel;  // "log_level": kept, nothing depends on it
  int64_t Workers = 0;   // "workers": number of worker threads
  std::string PanelURL;  // "panel_url": base URL that results are posted to
  // "domain_type": the libvirt domain type of new machines, "auto" (also when
  // empty), "kvm" or "qemu"; virt::hostDomainType resolves "auto".
  std::string DomainType;

  // Limits on HTTP clients; each keeps its default when the file does not set it.
  // "max_connections": open connections at most, all clients together.
  int64_t MaxConnections = 4096;
  // "max_connections_per_ip": open connections from one client address; 0 for no
  // limit of its own.
  int64_t MaxConnectionsPerIP = 512;
  // "header_timeout": seconds in which a request's head must have arrived.
  int64_t HeaderTimeout = 10;
  // "min_body_rate": bytes a second that a request body must average once
  // header_timeout seconds of it have passed; 0 for none.
  int64_t MinBodyRate = 1024;
  // "trusted_proxies": addresses or networks ("10.0.0.5", "10.1.0.0/16") of
  // proxies whose X-Forwarded-For / X-Real-IP headers name the logged client.
  std::vector<std::string> TrustedProxies;
  // "upload_memory_budget": bytes of uploaded form parts held in memory, all
  // requests together; parts beyond it go to temporary files. A byte count or
  // a count with a unit: "256MiB", "1GiB".
  uint64_t UploadMemoryBudget = 256ull * 1024 * 1024;

  // Who may use the API. All empty: anyone who reaches the port.
  std::string AuthTokenFile;    // "auth_token_file": the bearer token (mode 0600)
  std::string TLSCertFile;      // "tls_cert_file": PEM chain, leaf first; HTTPS only
  std::string TLSKeyFile;       // "tls_key_file": PEM private key of the leaf
  std::string TLSClientCAFile;  // "tls_client_ca_file": clients need a certificate from this CA
  // "tls_client_names": subject CN or SAN values allowed among those clients;
  // empty allows every certificate of the CA.
  std::vector<std::string> TLSClientNames;

  // How the result post authenticates itself and the panel.
  std::string PanelTokenFile;       // "panel_token_file": sent as a bearer token (mode 0600)
  std::string PanelCAFile;          // "panel_ca_file": CA that the panel's certificate comes from
  std::string PanelClientCertFile;  // "panel_client_cert_file": client certificate (PEM)
  std::string PanelClientKeyFile;   // "panel_client_key_file": its key (PEM)
};

// The one configuration of the process.
extern Config AppConfig;

// Reads the file at `path` and fills `AppConfig`. On failure logs
// "cannot read config: ..." or "cannot parse config: ..." and ends the
// process with exit status 1.
void Load(const std::string& path);

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
[[nodiscard]] util::Result<std::string> readConfigFile(const std::string& path);

// Maps a YAML document onto a Config. Errors name the line of every value
// that does not fit and of every repeated key, one per line.
[[nodiscard]] util::Result<Config> parseConfig(std::string_view yaml);

// What the agent needs beyond a well-formed file before it starts: at least
// one worker (with none, queued tasks would never run), a domain type that it
// knows, limits in their ranges, trusted proxies that are addresses or
// networks, and the security keys in their pairs (a certificate with its key;
// a client CA or client names only with a certificate to serve; names only
// with a client CA).
[[nodiscard]] util::Status validate(const Config& cfg);

}  // namespace config
