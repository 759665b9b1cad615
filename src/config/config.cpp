// AppConfig and the loader that fills it from the configuration file.
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "logger/logger.h"
#include "util/format.h"
#include "util/syserror.h"
#include "util/unique_fd.h"

namespace config {

Config AppConfig;

util::Result<std::string> readConfigFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::pathError("open", path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::pathError("read", path, errno);
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

void Load(const std::string& path) {
  util::Result<std::string> text = readConfigFile(path);
  if (!text) LOG_FATALF("cannot read config: %v", text.error());
  util::Result<Config> cfg = parseConfig(*text);
  if (!cfg) LOG_FATALF("cannot parse config: %v", cfg.error());
  AppConfig = std::move(*cfg);
}

util::Result<Config> check(const std::string& path) {
  util::Result<std::string> text = readConfigFile(path);
  if (!text) return util::Error("cannot read config: " + text.error().text());
  util::Result<Config> cfg = parseConfig(*text);
  if (!cfg) return util::Error("cannot parse config: " + cfg.error().text());
  if (util::Status valid = validate(*cfg); !valid) return util::Error("invalid config: " + valid.error().text());
  return cfg;
}

util::Status validate(const Config& cfg) {
  if (cfg.Workers < 1) {
    return util::Error("workers must be at least 1, got " + std::to_string(cfg.Workers));
  }
  const std::string& t = cfg.DomainType;
  if (!t.empty() && t != "auto" && t != "kvm" && t != "qemu") {
    return util::Error(util::format("domain_type must be auto, kvm or qemu, got %q", t));
  }
  if (const std::string& v = cfg.VNCListen; !v.empty()) {
    in6_addr any;
    if (::inet_pton(AF_INET, v.c_str(), &any) != 1 && ::inet_pton(AF_INET6, v.c_str(), &any) != 1) {
      return util::Error(util::format("vnc_listen must be an IPv4 or IPv6 address, got %q", v));
    }
  }
  return util::Status();
}

}  // namespace config
