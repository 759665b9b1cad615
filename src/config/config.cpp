// AppConfig and the loader that fills it from the configuration file.
#include "config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "logger/logger.h"
#include "util/format.h"
#include "util/ip_ranges.h"
#include "util/read_file.h"

namespace config {

// Until Load runs, it holds Config's defaults.
Config AppConfig;

util::Result<std::string> readConfigFile(const std::string& path) { return util::readFile(path); }

// Load stops at reading and parsing; validate is a separate call. On either failure LOG_FATALF
// ends the process, so the lines after it see only success.
void Load(const std::string& path) {
  util::Result<std::string> text = readConfigFile(path);
  if (!text) LOG_FATALF("cannot read config: %v", text.error());
  util::Result<Config> cfg = parseConfig(*text);
  if (!cfg) LOG_FATALF("cannot parse config: %v", cfg.error());
  // The whole record is replaced, so a key the file leaves out takes Config's default, not any
  // earlier value.
  AppConfig = std::move(*cfg);
}

// It runs the same steps as Load plus validate, but returns the message instead of ending the
// process. Each step's prefix matches the start-up wording.
util::Result<Config> check(const std::string& path) {
  util::Result<std::string> text = readConfigFile(path);
  if (!text) return util::Error("cannot read config: " + text.error().text());
  util::Result<Config> cfg = parseConfig(*text);
  if (!cfg) return util::Error("cannot parse config: " + cfg.error().text());
  if (util::Status valid = validate(*cfg); !valid) return util::Error("invalid config: " + valid.error().text());
  return cfg;
}

// Checks run in this order and the first failure returns, so one call reports a single problem. A
// file with several faults shows them one run at a time.
util::Status validate(const Config& cfg) {
  if (cfg.Workers < 1) {
    return util::Error("workers must be at least 1, got " + std::to_string(cfg.Workers));
  }
  const std::string& t = cfg.DomainType;
  // An empty domain_type passes and is taken as "auto".
  if (!t.empty() && t != "auto" && t != "kvm" && t != "qemu") {
    return util::Error(util::format("domain_type must be auto, kvm or qemu, got %q", t));
  }
  if (cfg.StateDir.empty()) return util::Error("state_dir must not be empty");
  // Each key name is paired with its value so the loop can name it in the message. For example,
  // migration_stall 0 gives "migration_stall must be between 1 and 86400 seconds, got 0".
  const std::pair<const char*, int64_t> seconds[] = {
      {"migration_stall", cfg.MigrationStall},
      {"migration_timeout_per_gib", cfg.MigrationTimeoutPerGiB},
  };
  for (const auto& [key, value] : seconds) {
    if (value < kMigrationSecondsMin || value > kMigrationSecondsMax) {
      return util::Error(util::format("%s must be between %d and %d seconds, got %d", key, kMigrationSecondsMin,
                                      kMigrationSecondsMax, value));
    }
  }
  if (const std::string& v = cfg.VNCListen; !v.empty()) {
    // in6_addr is large enough for either family's output. Only inet_pton's result is used; the
    // parsed address is thrown away.
    in6_addr any;
    if (::inet_pton(AF_INET, v.c_str(), &any) != 1 && ::inet_pton(AF_INET6, v.c_str(), &any) != 1) {
      return util::Error(util::format("vnc_listen must be an IPv4 or IPv6 address, got %q", v));
    }
  }
  const std::pair<const char*, int64_t> atLeastOne[] = {{"upload_max_bytes", cfg.UploadMaxBytes},
                                                        {"image_max_bytes", cfg.ImageMaxBytes},
                                                        {"image_max_entries", cfg.ImageMaxEntries}};
  for (const auto& [key, v] : atLeastOne) {
    if (v < 1) return util::Error(std::string(key) + " must be at least 1, got " + std::to_string(v));
  }
  // Zero is allowed here, unlike the limits above.
  if (cfg.StoreMinFree < 0) {
    return util::Error("store_min_free must not be negative, got " + std::to_string(cfg.StoreMinFree));
  }
  if (cfg.StoreMinFreePercent < 0 || cfg.StoreMinFreePercent > 100) {
    return util::Error("store_min_free_percent must be between 0 and 100, got " +
                       std::to_string(cfg.StoreMinFreePercent));
  }
  // Each connection is a thread and a descriptor; a million is already far
  // beyond what a host gives one process.
  struct Range {
    const char* key;
    int64_t value, min, max;
  };
  // Zero is the lower bound where it means "no limit" or "none". INT64_MAX leaves min_body_rate
  // without a practical upper bound. The bounds are inclusive.
  const Range ranges[] = {
      {"max_connections", cfg.MaxConnections, 1, 1'000'000},
      {"max_connections_per_ip", cfg.MaxConnectionsPerIP, 0, 1'000'000},
      {"header_timeout", cfg.HeaderTimeout, 1, 3600},
      {"min_body_rate", cfg.MinBodyRate, 0, INT64_MAX},
  };
  for (const Range& r : ranges) {
    if (r.value < r.min || r.value > r.max) {
      return util::Error(util::format("%s must be from %d to %d, got %d", r.key, r.min, r.max, r.value));
    }
  }
  // The ranges are parsed only to catch errors; the parsed result is dropped.
  if (auto proxies = util::IpRanges::parse(cfg.TrustedProxies); !proxies) {
    return util::Error("trusted_proxies: " + proxies.error().text());
  }
  // The two emptiness tests differ exactly when one file is set without the other.
  if (cfg.TLSCertFile.empty() != cfg.TLSKeyFile.empty()) {
    return util::Error("tls_cert_file and tls_key_file go together: set both or neither");
  }
  if (!cfg.TLSClientCAFile.empty() && cfg.TLSCertFile.empty()) {
    return util::Error("tls_client_ca_file needs tls_cert_file and tls_key_file: client certificates are asked for over TLS only");
  }
  // This check comes after the previous one, so a client CA here already implies a certificate and
  // key.
  if (!cfg.TLSClientNames.empty() && cfg.TLSClientCAFile.empty()) {
    return util::Error("tls_client_names needs tls_client_ca_file");
  }
  if (cfg.PanelClientCertFile.empty() != cfg.PanelClientKeyFile.empty()) {
    return util::Error("panel_client_cert_file and panel_client_key_file go together: set both or neither");
  }
  // A default-constructed Status means success.
  return util::Status();
}

}  // namespace config
