// Keep-alives for systemd's watchdog, sent only while the agent is healthy.
//
//   std::vector<systemd::Check> checks = {
//       {"the HTTP server", [&] { return server.answersPing(); }},
//       {"the task queue", [&] { return queue.responsive(); }},
//   };
//   auto dog = systemd::Watchdog::Start(notifier, checks);   // nullptr without WatchdogSec=
//
// Every interval (half of WatchdogSec=) a thread of its own runs the checks in
// order and sends WATCHDOG=1 only when every one passed. A failing check sends
// no keep-alive, logs once "watchdog: <name> is not healthy" and shows it in
// the unit's status until the checks pass again; a check that hangs sends
// none either. Either way systemd restarts the agent once WatchdogSec= has
// passed without a keep-alive. Checks must give up by themselves well within
// the interval (a self-probe with a time-out, a lock that is free unless
// something is stuck). Destroying the watchdog stops the thread after the
// round in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "systemd/notifier.h"

namespace systemd {

struct Check {
  std::string name;
  std::function<bool()> healthy;
};

class Watchdog {
 public:
  // Started when systemd asks for keep-alives, else nullptr.
  static std::unique_ptr<Watchdog> Start(Notifier& notifier, std::vector<Check> checks);

  Watchdog(Notifier& notifier, std::chrono::microseconds interval, std::vector<Check> checks);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void run();

  Notifier& notifier_;
  const std::chrono::microseconds interval_;
  const std::vector<Check> checks_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace systemd
