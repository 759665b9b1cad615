// AppConfig and the loader that fills it from the configuration file.
#include "config/config.h"

#include <utility>

#include "logger/logger.h"
#include "util/format.h"
#include "util/read_file.h"

namespace config {

Config AppConfig;

util::Result<std::string> readConfigFile(const std::string& path) { return util::readFile(path); }

void Load(const std::string& path) {
  util::Result<std::string> text = readConfigFile(path);
  if (!text) LOG_FATALF("cannot read config: %v", text.error());
  util::Result<Config> cfg = parseConfig(*text);
  if (!cfg) LOG_FATALF("cannot parse config: %v", cfg.error());
  AppConfig = std::move(*cfg);
}

util::Status validate(const Config& cfg) {
  if (cfg.Workers < 1) {
    return util::Error("workers must be at least 1, got " + std::to_string(cfg.Workers));
  }
  const std::string& t = cfg.DomainType;
  if (!t.empty() && t != "auto" && t != "kvm" && t != "qemu") {
    return util::Error(util::format("domain_type must be auto, kvm or qemu, got %q", t));
  }
  if (cfg.StateDir.empty()) return util::Error("state_dir must not be empty");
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
  if (cfg.TLSCertFile.empty() != cfg.TLSKeyFile.empty()) {
    return util::Error("tls_cert_file and tls_key_file go together: set both or neither");
  }
  if (!cfg.TLSClientCAFile.empty() && cfg.TLSCertFile.empty()) {
    return util::Error("tls_client_ca_file needs tls_cert_file and tls_key_file: client certificates are asked for over TLS only");
  }
  if (!cfg.TLSClientNames.empty() && cfg.TLSClientCAFile.empty()) {
    return util::Error("tls_client_names needs tls_client_ca_file");
  }
  if (cfg.PanelClientCertFile.empty() != cfg.PanelClientKeyFile.empty()) {
    return util::Error("panel_client_cert_file and panel_client_key_file go together: set both or neither");
  }
  return util::Status();
}

}  // namespace config
