// The agent's configuration record and its loader.
//
//   config::Load(config::getConfigPath(args, std::getenv));  // ends the process on failure
//   config::AppConfig.PanelURL    // read by main alone, which hands each subsystem its settings
//
// The configuration is one YAML mapping with the keys "listen", "log_level",
// "workers", "panel_url", "domain_type", "vnc_listen", "migration_stall" and
// "migration_timeout_per_gib", the limits of the OS-image store
// ("upload_max_bytes", "image_max_bytes", "image_max_entries",
// "store_min_free", "store_min_free_percent"), the limits on HTTP clients,
// the task journal's "state_dir", "task_history", "shutdown_grace" and
// "result_retry_for", and the optional security keys (the API's token and
// TLS files, the result post's token and TLS files). A key the file does not
// set keeps the value that Config starts with: empty or zero, or the default
// given below. Durations are written as "90s", "1m30s", "168h" (units ms, s,
// m, h).
// `AppConfig` is written once by `Load`, on the main thread, before any other
// thread starts; every later reader only reads it, so it has no lock.
#pragma once

#include <chrono>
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
  // "state_dir": the directory of the task journal.
  std::string StateDir = "./state";
  // "task_history": how long finished tasks stay in the journal.
  std::chrono::milliseconds TaskHistory = std::chrono::hours(24 * 7);
  // "shutdown_grace": how long a stop waits for running tasks.
  std::chrono::milliseconds ShutdownGrace = std::chrono::seconds(60);
  // "result_retry_for": how long a create_vm result is retried while the
  // panel cannot be reached.
  std::chrono::milliseconds ResultRetryFor = std::chrono::hours(24);
  // "migration_stall": seconds a live migration may go without progress
  // before it is aborted.
  int64_t MigrationStall = 150;
  // "migration_timeout_per_gib": seconds a whole live migration may take per
  // GiB of guest memory (never less than 300 s in all).
  int64_t MigrationTimeoutPerGiB = 800;
  // "vnc_listen": the address the VNC displays of new machines listen on (an
  // IPv4 or IPv6 address); empty leaves it to libvirt's qemu.conf.
  std::string VNCListen;

  // The OS-image store's limits: the largest upload body, the largest sum
  // of file sizes and the most entries of one image archive, and the free
  // space kept on the store's file system (and on the temporary
  // directory's): the larger of StoreMinFree bytes and StoreMinFreePercent
  // of the file system's size.
  int64_t UploadMaxBytes = int64_t{64} << 30;     // "upload_max_bytes"
  int64_t ImageMaxBytes = int64_t{256} << 30;     // "image_max_bytes"
  int64_t ImageMaxEntries = 1'000'000;            // "image_max_entries"
  int64_t StoreMinFree = int64_t{2} << 30;        // "store_min_free"
  int64_t StoreMinFreePercent = 5;                // "store_min_free_percent"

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

// "90s", "1m30s", "250ms", "168h": a sequence of numbers (with an optional
// fraction) each followed by one of the units ms, s, m, h; "0" alone is zero.
[[nodiscard]] util::Result<std::chrono::milliseconds> parseDuration(std::string_view text);
// The range of both migration keys, in seconds.
inline constexpr int64_t kMigrationSecondsMin = 1;
inline constexpr int64_t kMigrationSecondsMax = 86400;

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

// The file at `path` read, parsed and validated as the agent's start-up
// does it, without ending the process: the error is the start-up message
// ("cannot read config: ...", "cannot parse config: ...", "invalid config:
// ..."). For `agent --check-config`.
[[nodiscard]] util::Result<Config> check(const std::string& path);

// What the agent needs beyond a well-formed file before it starts: at least
// one worker (with none, queued tasks would never run), a domain type that it
// knows, migration limits of 1 to 86400 seconds, a vnc_listen that is an IP
// address, store limits of at least 1 (the reserve: 0 or more, a percentage
// of at most 100), client limits in their ranges, trusted proxies that are
// addresses or networks, a state directory, and the security keys in their
// pairs (a certificate with its key; a client CA or client names only with a
// certificate to serve; names only with a client CA). Durations cannot be
// negative; a grace or history of zero is allowed, a retry window of zero
// means no retry.
[[nodiscard]] util::Status validate(const Config& cfg);

}  // namespace config
