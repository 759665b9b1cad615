// sd_notify messages to the service manager.
#include "systemd/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace systemd {

bool Notifier::enabled() const {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void Notifier::send(const std::string& message) {
  // unset_environment 0: the watchdog thread sends for the whole life of
  // the process. Children do not speak for it: a notify unit accepts
  // messages from the main process only (NotifyAccess=main).
  (void)sd_notify(0, message.c_str());
}

void Notifier::sendWithStatus(std::string message, std::string_view status) {
  std::lock_guard lock(mu_);
  if (!status.empty()) {
    status_ = status;
    message += "\nSTATUS=";
    message += status;
  }
  send(message);
}

void Notifier::ready(std::string_view status) { sendWithStatus("READY=1", status); }

void Notifier::status(std::string_view text) {
  std::lock_guard lock(mu_);
  status_ = text;
  send("STATUS=" + status_);
}

void Notifier::transientStatus(std::string_view text) { send("STATUS=" + std::string(text)); }

void Notifier::restoreStatus() {
  std::lock_guard lock(mu_);
  send("STATUS=" + status_);
}

void Notifier::stopping(std::string_view status) { sendWithStatus("STOPPING=1", status); }

void Notifier::watchdog() { send("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> Notifier::watchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

}  // namespace systemd
