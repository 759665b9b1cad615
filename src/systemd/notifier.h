// Telling systemd how the agent is doing (sd_notify), for Type=notify units.
//
//   systemd::Notifier notify;              // reads NOTIFY_SOCKET when it sends
//   notify.status("replaying the task journal");
//   notify.ready("serving on 127.0.0.1:8080");   // READY=1 and the status
//   notify.watchdog();                     // WATCHDOG=1 (see watchdog.h)
//   notify.stopping("waiting for 2 running tasks");
//
// Without NOTIFY_SOCKET (started by hand, by a test, or by a unit of another
// type) every call does nothing. Sending never blocks for long and never
// fails the caller: a lost notification is systemd's to time out on.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace systemd {

class Notifier {
 public:
  // True when the service manager listens (NOTIFY_SOCKET is set).
  bool enabled() const;

  // READY=1, with the status line when `status` is not empty.
  void ready(std::string_view status = {});
  // STATUS=<text>, remembered for restoreStatus().
  void status(std::string_view text);
  // STATUS=<text> without remembering it (a passing complaint).
  void transientStatus(std::string_view text);
  // Sends the last remembered status again.
  void restoreStatus();
  // STOPPING=1, with the status line when `status` is not empty.
  void stopping(std::string_view status = {});
  // WATCHDOG=1.
  void watchdog();

  // Half of WatchdogSec= when systemd expects keep-alives from this
  // process (WATCHDOG_USEC, and WATCHDOG_PID naming it), else nothing.
  static std::optional<std::chrono::microseconds> watchdogInterval();

 private:
  void send(const std::string& message);
  // `message`, and with a status also "\nSTATUS=<status>", which is kept for
  // restoreStatus().
  void sendWithStatus(std::string message, std::string_view status);

  std::mutex mu_;
  std::string status_;  // guarded by mu_
};

}  // namespace systemd
