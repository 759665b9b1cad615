// The watchdog thread: checks, then a keep-alive when all of them pass.
#include "systemd/watchdog.h"

#include "logger/logger.h"

namespace systemd {

std::unique_ptr<Watchdog> Watchdog::Start(Notifier& notifier, std::vector<Check> checks) {
  const auto interval = Notifier::watchdogInterval();
  // Without a watchdog interval from systemd, no Watchdog and no thread are created, and the
  // caller gets nullptr.
  if (!interval) return nullptr;
  return std::make_unique<Watchdog>(notifier, *interval, std::move(checks));
}

Watchdog::Watchdog(Notifier& notifier, std::chrono::microseconds interval, std::vector<Check> checks)
    : notifier_(notifier), interval_(interval), checks_(std::move(checks)) {
  // The thread starts only after every other member is set, since thread_ is declared last and
  // run() reads them at once.
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // join waits for the round in progress, including any check still running.
  thread_.join();
}

void Watchdog::run() {
  // Remembering last round's failure lets a lasting failure log and set the status only once,
  // while a different failing check logs again.
  const Check* failing = nullptr;  // the check that failed last round
  for (;;) {
    const Check* failed = nullptr;
    for (const Check& c : checks_) {
      if (!c.healthy()) {
        failed = &c;
        break;
      }
    }
    if (failed == nullptr) {
      notifier_.watchdog();
      if (failing != nullptr) {
        LOGF("watchdog: %s is healthy again", failing->name);
        // Puts back the last remembered status over the transient "unhealthy" text.
        notifier_.restoreStatus();
      }
    } else if (failed != failing) {
      LOGF("watchdog: %s is not healthy", failed->name);
      notifier_.transientStatus("unhealthy: " + failed->name + " failed its check");
    }
    failing = failed;

    std::unique_lock lock(mu_);
    // The predicate sees stop_ whether it was set before the wait or during it, so a stop is never
    // missed; true means stop.
    if (wake_.wait_for(lock, interval_, [&] { return stop_; })) return;
  }
}

}  // namespace systemd
