// sd_notify messages and watchdog keep-alives, received on a real datagram
// socket named by NOTIFY_SOCKET, as systemd receives them.
#include "systemd/notifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "systemd/watchdog.h"
#include "util/unique_fd.h"

namespace {

using namespace std::chrono_literals;

using ScopedEnv = testsupport::EnvVar;

// The service manager's end: a datagram socket in a directory of its own.
class NotifySocket {
 public:
  // Makes a fresh directory under /tmp and binds a datagram socket named "notify" inside it; a
  // failed bind is stored in bound_ instead of thrown, so each test checks bound() with
  // ASSERT_TRUE before using the socket.
  NotifySocket() {
    char tmpl[] = "/tmp/notify-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = util::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most sizeof sun_path minus one bytes into the zero-filled addr always leaves a
    // terminating zero byte.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The socket file is unlinked before rmdir, because rmdir fails on a directory that still has
  // entries.
  ~NotifySocket() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next datagram, or nothing within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_.get(), POLLIN, 0};
    // poll returns 1 only when the single descriptor is readable; a timeout (0) or an error (-1)
    // gives nullopt, and so does a failed recv below.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Every datagram that arrives within `window`.
  std::vector<std::string> collect(std::chrono::milliseconds window) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + window;
    for (;;) {
      // The time left is recomputed each round, so the whole window bounds the loop rather than
      // each wait: with a 400 ms window and a datagram at 150 ms, the next poll waits about 250
      // ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return got;
      if (auto m = next(left)) got.push_back(*m);
    }
  }

 private:
  std::string dir_;
  std::string path_;
  util::UniqueFd fd_;
  bool bound_ = false;
};

// Counts exact matches only; a datagram that merely contains m is not counted.
size_t countOf(const std::vector<std::string>& msgs, const std::string& m) {
  return static_cast<size_t>(std::count(msgs.begin(), msgs.end(), m));
}

// Each case makes one Notifier call and expects exactly that datagram next. Order matters:
// restoreStatus is expected to bring back the status given to ready, not the transient "unhealthy"
// one sent just before.
TEST(Notifier, SendsEachMessageAsOneDatagram) {
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  ScopedEnv env("NOTIFY_SOCKET", sock.path().c_str());
  systemd::Notifier notify;
  ASSERT_TRUE(notify.enabled());

  struct Case {
    std::function<void()> act;
    const char* datagram;
  };
  const Case cases[] = {
      {[&] { notify.status("replaying the task journal"); }, "STATUS=replaying the task journal"},
      {[&] { notify.ready("serving on 127.0.0.1:8080"); }, "READY=1\nSTATUS=serving on 127.0.0.1:8080"},
      {[&] { notify.ready(); }, "READY=1"},
      {[&] { notify.watchdog(); }, "WATCHDOG=1"},
      {[&] { notify.transientStatus("unhealthy"); }, "STATUS=unhealthy"},
      {[&] { notify.restoreStatus(); }, "STATUS=serving on 127.0.0.1:8080"},
      {[&] { notify.stopping("waiting for 2 running tasks"); }, "STOPPING=1\nSTATUS=waiting for 2 running tasks"},
      {[&] { notify.stopping(); }, "STOPPING=1"},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_EQ(sock.next(), std::optional<std::string>(c.datagram));
  }
}

TEST(Notifier, SilentWithoutNotifySocket) {
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  ScopedEnv env("NOTIFY_SOCKET", nullptr);
  systemd::Notifier notify;
  EXPECT_FALSE(notify.enabled());
  notify.ready("serving");
  notify.watchdog();
  notify.stopping();
  // The socket exists and is bound, yet nothing is expected to arrive on it.
  EXPECT_EQ(sock.next(200ms), std::nullopt);
}

// WATCHDOG_USEC is in microseconds and the expected interval is half of it: 3000000 gives
// 1500000us. No interval is expected for PID 1, a zero value, or text that is not a number.
TEST(Notifier, WatchdogIntervalIsHalfOfWatchdogSecForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> interval;
  };
  const Case cases[] = {
      {"3000000", self.c_str(), 1500000us},  // WatchdogSec=3
      {"3000000", nullptr, 1500000us},       // no PID: meant for whoever reads it
      {"3000000", "1", std::nullopt},        // another process's watchdog
      {nullptr, nullptr, std::nullopt},      // no WatchdogSec=
      {"0", self.c_str(), std::nullopt},
      {"soon", self.c_str(), std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(systemd::Notifier::watchdogInterval(), c.interval)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(Watchdog, NotStartedWithoutWatchdogSec) {
  ScopedEnv usec("WATCHDOG_USEC", nullptr);
  systemd::Notifier notify;
  EXPECT_EQ(systemd::Watchdog::Start(notify, {{"x", [] { return true; }}}), nullptr);
}

TEST(Watchdog, KeepAlivesOnlyWhileEveryCheckPasses) {
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  ScopedEnv env("NOTIFY_SOCKET", sock.path().c_str());
  // Half of 100000 µs is 50 ms, so a 400 ms window could hold about eight keep-alives; the test
  // only asks for two.
  ScopedEnv usec("WATCHDOG_USEC", "100000");  // a keep-alive every 50 ms
  ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()).c_str());
  testsupport::LogCapture log;

  systemd::Notifier notify;
  notify.status("serving on 127.0.0.1:8080");
  // Reading this status here keeps it out of the later windows, and its text is what the recovery
  // below is expected to send again.
  ASSERT_EQ(sock.next(), std::optional<std::string>("STATUS=serving on 127.0.0.1:8080"));

  std::atomic<bool> serverOk{true}, queueOk{true};
  auto dog = systemd::Watchdog::Start(notify, {{"the HTTP server", [&] { return serverOk.load(); }},
                                               {"the task queue", [&] { return queueOk.load(); }}});
  ASSERT_NE(dog, nullptr);

  auto healthy = sock.collect(400ms);
  EXPECT_GE(countOf(healthy, "WATCHDOG=1"), 2u);
  // In the healthy window every datagram must be a keep-alive.
  EXPECT_EQ(countOf(healthy, "WATCHDOG=1"), healthy.size());

  queueOk = false;
  // At most one keep-alive of a round that started before the change.
  auto sick = sock.collect(400ms);
  EXPECT_LE(countOf(sick, "WATCHDOG=1"), 1u);
  EXPECT_EQ(countOf(sick, "STATUS=unhealthy: the task queue failed its check"), 1u);
  // Besides keep-alives, exactly one datagram is expected: the unhealthy status.
  EXPECT_EQ(sick.size() - countOf(sick, "WATCHDOG=1"), 1u);
  sick = sock.collect(200ms);
  // While the check keeps failing, no status is repeated and no keep-alive is sent; the message
  // streams sick.front() only when the expectation fails, when sick is non-empty.
  EXPECT_TRUE(sick.empty()) << sick.front();

  queueOk = true;
  auto recovered = sock.collect(400ms);
  EXPECT_GE(countOf(recovered, "WATCHDOG=1"), 2u);
  // On recovery the status from before the failure is expected once, not once per round.
  EXPECT_EQ(countOf(recovered, "STATUS=serving on 127.0.0.1:8080"), 1u);
  // Destroying the watchdog is expected to stop its keep-alives, which the next line checks.
  dog.reset();

  EXPECT_EQ(sock.next(200ms), std::nullopt) << "keep-alives after the watchdog was destroyed";
  const auto msgs = log.messages();
  // Each change of health is expected to be logged once, not on every round.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "watchdog: the task queue is not healthy"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "watchdog: the task queue is healthy again"), 1);
}

TEST(Watchdog, HangingCheckStopsKeepAlives) {
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  ScopedEnv env("NOTIFY_SOCKET", sock.path().c_str());
  systemd::Notifier notify;

  std::mutex mu;
  std::condition_variable cv;
  bool stuck = false;  // guarded by mu
  // The check blocks on cv while stuck is true and returns true once it is cleared, standing in
  // for a check that hangs.
  auto check = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !stuck; });
    return true;
  };
  // Built directly with a 50 ms interval, so no WATCHDOG_USEC is needed here, unlike Start.
  systemd::Watchdog dog(notify, 50ms, {{"the task queue", check}});
  EXPECT_GE(countOf(sock.collect(300ms), "WATCHDOG=1"), 2u);
  {
    std::lock_guard lock(mu);
    stuck = true;
  }
  (void)sock.collect(100ms);  // a round already past the check may still send
  // While the check hangs, no keep-alive may arrive.
  EXPECT_TRUE(sock.collect(300ms).empty());
  {
    std::lock_guard lock(mu);
    // stuck is cleared under mu so the waiting predicate cannot miss the change between its test
    // and its wait.
    stuck = false;
  }
  cv.notify_all();
  EXPECT_GE(countOf(sock.collect(300ms), "WATCHDOG=1"), 2u);
}

}  // namespace
