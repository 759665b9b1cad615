// The agent's configuration record and its loader.
//
//   config::Load(config::getConfigPath(args, std::getenv));  // ends the process on failure
//   config::AppConfig.PanelURL    // read by main alone, which hands each subsystem its settings
//
// The configuration is one YAML mapping with the keys "listen", "log_level",
// "workers", "panel_url" and "domain_type". A key the file does not set keeps
// its zero value.
// `AppConfig` is written once by `Load`, on the main thread, before any other
// thread starts; every later reader only reads it, so it has no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// one worker (with none, queued tasks would never run), and a domain type
// that it knows.
[[nodiscard]] util::Status validate(const Config& cfg);

}  // namespace config
