// migrate_vm against libvirt's test driver, which answers every migration
// with a refusal: the destination check, the migration call's arguments, the
// log lines and the order in which connections and handles are given back.
// The driver has no job statistics and no abort either; for the migration
// guard this binary stands in for both, and makes migrations that last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvirt_env.h"
#include "support/log_capture.h"
#include "tasks/handlers.h"
#include "util/unique_fd.h"

namespace {

using nlohmann::json;
using vmtest::Events;
using vmtest::State;

constexpr int kRunning = 1;  // VIR_DOMAIN_RUNNING

// The job of the migration that a test makes last: the figures its
// statistics report, and whether it was aborted.
class FakeJob {
 public:
  // `remaining(n)`: the figure of the n-th sample (from 0), or nothing for a
  // job that reports none; unset: libvirt's own answer (the test driver's
  // refusal).
  std::function<std::optional<uint64_t>(int)> remaining;
  // Whether an abort succeeds; when not, libvirt's own (refusing) abort runs.
  bool abortSucceeds = true;

  // The statistics of sample n; false when libvirt's own call is to answer.
  bool sample(int* type, virTypedParameterPtr* params, int* nparams) {
    std::lock_guard lock(mu_);
    if (!remaining) return false;
    const std::optional<uint64_t> r = remaining(samples_++);
    cv_.notify_all();
    *type = VIR_DOMAIN_JOB_UNBOUNDED;
    *params = nullptr;
    *nparams = 0;
    int max = 0;
    if (r) {
      EXPECT_EQ(virTypedParamsAddULLong(params, nparams, &max, VIR_DOMAIN_JOB_DATA_TOTAL, 1 << 30), 0);
      EXPECT_EQ(virTypedParamsAddULLong(params, nparams, &max, VIR_DOMAIN_JOB_DATA_REMAINING, *r), 0);
    }
    return true;
  }
  // Records the abort; false when libvirt's own call is to answer.
  bool abort() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
    return abortSucceeds;
  }
  // The migration lasts until it is aborted or `samples` samples were taken;
  // false when neither happened within 10 s.
  bool lastUntilAbortedOr(int samples) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return aborted_ || samples_ >= samples; });
  }
  void reset() {
    std::lock_guard lock(mu_);
    remaining = nullptr;
    abortSucceeds = true;
    samples_ = 0;
    aborted_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int samples_ = 0;      // guarded by mu_
  bool aborted_ = false;  // guarded by mu_
};

FakeJob& fakeJob() {
  static FakeJob job;
  return job;
}

class MigrateVMTest : public vmtest::LibvirtTest {
 protected:
  std::vector<std::string> run(const json& payload) { return runTask(tasks::HandleMigrateVM, payload); }
};

// A loopback port that refuses connections for as long as this lives: bound
// here, so nobody else can listen on it, and not listening, so the kernel
// answers a connection attempt at once with a reset. (A fixed port such as 1
// only refuses while nothing on the host listens on it or drops its packets;
// where SYNs to it are dropped, the destination check waits out the kernel's
// connect retries, about two minutes.)
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }

 private:
  util::UniqueFd fd_;
  uint16_t port_ = 0;
};

TEST_F(MigrateVMTest, DestinationThatDoesNotAnswerStopsBeforeMigrating) {
  defineDomain("mig-nodest", State::kRunning);
  RefusingPort refusing;
  const std::string dest = "test+tcp://127.0.0.1:" + std::to_string(refusing.port()) + "/default";

  auto lines = run({{"name", "mig-nodest"}, {"dest_uri", dest}});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[migrate_vm] dest connect error: virError(Code=")) << lines[0];
  // No migrate event: the call was never made.
  EXPECT_EQ(trace_, vmtest::openLookupRelease());
  EXPECT_EQ(domainState("mig-nodest"), kRunning);
}

TEST_F(MigrateVMTest, RefusedMigrationReleasesDestinationThenDomainThenLocal) {
  struct Case {
    const char* vm;
    const char* destURI;     // as sent; nullptr: no "dest_uri" key
    const char* openedURI;   // what virConnectOpen receives
    const char* dconnuri;    // what the migration receives
  };
  // Without a dest_uri libvirt opens its default connection, which the
  // environment points at the test driver as well.
  ASSERT_EQ(setenv("LIBVIRT_DEFAULT_URI", "test:///default", 1), 0);
  const Case cases[] = {
      {"mig-refused-uri", "test:///default", "test:///default", "test:///default"},
      {"mig-refused-nouri", nullptr, "NULL", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm);
    defineDomain(c.vm, State::kRunning);
    json payload = {{"name", c.vm}};
    if (c.destURI) payload["dest_uri"] = c.destURI;

    auto lines = run(payload);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[migrate_vm] migration error: virError(Code=")) << lines[0];
    // The guard's connection and handle (c3, d2) exist before the migration
    // starts and are given back before anything else.
    EXPECT_EQ(trace_, (Events{
                          "open test:///default c1",
                          "lookup c1 d1",
                          "open " + std::string(c.openedURI) + " c2",
                          "open test:///default c3",
                          "lookup c3 d2",
                          "migrate d1 (" + std::string(c.dconnuri) + ", NULL, NULL, 27, NULL, 0)",
                          "free d2",
                          "close c3 -> 0",
                          "close c2 -> 0",
                          "free d1",
                          "close c1 -> 0",
                      }));
    EXPECT_EQ(domainState(c.vm), kRunning);
  }
  unsetenv("LIBVIRT_DEFAULT_URI");
}

TEST_F(MigrateVMTest, UnknownDomainOpensNoDestination) {
  auto lines = run({{"name", "mig-none"}, {"dest_uri", "test:///default"}});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[migrate_vm] VM mig-none not found: virError(Code=")) << lines[0];
  EXPECT_EQ(trace_, (Events{"open test:///default c1", "close c1 -> 0"}));
}

// The guard at work on a migration that lasts: what it logs, whether it
// aborts, and that its connection and handle are given back first, before
// the task's own. The guard's times are shortened; the test driver's domain
// has 64 MiB of memory.
TEST_F(MigrateVMTest, GuardAbortsAStalledOrOverlongMigrationOnly) {
  using std::chrono::milliseconds;
  struct Case {
    const char* vm;
    std::function<std::optional<uint64_t>(int)> remaining;  // nullptr: the driver's refusal
    bool abortSucceeds;
    tasks::MigrationGuardSettings guard;
    std::vector<std::string> lines;  // regular expressions, one per log line
    bool aborts;
  };
  const tasks::MigrationGuardSettings stallQuickly{
      .stall = milliseconds(300), .minimumTimeout = std::chrono::seconds(60), .poll = milliseconds(10)};
  const tasks::MigrationGuardSettings limitQuickly{
      .stall = std::chrono::seconds(60), .timeoutPerGiB = milliseconds(1), .minimumTimeout = milliseconds(200),
      .poll = milliseconds(10)};
  const std::string refused = R"(\[migrate_vm\] migration error: virError\(Code=[0-9]+, Domain=[0-9]+, Message='.*'\))";
  const Case cases[] = {
      // Falls to 4000 bytes, then a new pass counts the written pages anew
      // and the figure never gets that low again.
      {"mig-stalled",
       [](int n) { return std::optional<uint64_t>(n < 5 ? 1000000 - n * 249000 : 500000); },
       true,
       stallQuickly,
       {R"(\[migrate_vm\] aborting the migration of VM mig-stalled: the remaining data has not gone below 4000 bytes for [0-9]+ s)",
        refused},
       true},
      // Progress at every sample, but past the whole limit (200 ms: 64 MiB at
      // 1 ms per GiB is less).
      {"mig-overlong",
       [](int n) { return std::optional<uint64_t>(1000000000 - n); },
       true,
       limitQuickly,
       {R"(\[migrate_vm\] aborting the migration of VM mig-overlong: still running after [0-9]+ s, the limit for 64 MiB of memory is 0 s)",
        refused},
       true},
      // Progress at every sample: 60 samples and the migration ends by itself
      // (here with the driver's refusal), never aborted.
      {"mig-progressing",
       [](int n) { return std::optional<uint64_t>(1000000 - n * 1000); },
       true,
       stallQuickly,
       {refused},
       false},
      // A job without figures is no progress either; the driver reads no
      // statistics and refuses the abort, and all of it is logged.
      {"mig-blind",
       nullptr,
       false,
       stallQuickly,
       {R"(\[migrate_vm\] cannot read the migration progress of VM mig-blind: virError\(Code=3, .*)",
        R"(\[migrate_vm\] aborting the migration of VM mig-blind: no progress reported for [0-9]+ s)",
        R"(\[migrate_vm\] abort of the migration of VM mig-blind failed: virError\(Code=3, .*)",
        refused},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vm);
    defineDomain(c.vm, State::kRunning);
    fakeJob().reset();
    fakeJob().remaining = c.remaining;
    fakeJob().abortSucceeds = c.abortSucceeds;
    bool lastedUntilTheEnd = false;
    vmtest::migrationInProgress() = [&](virDomainPtr) { lastedUntilTheEnd = fakeJob().lastUntilAbortedOr(60); };
    tasks::TaskEnv taskEnv = env();
    taskEnv.migrationGuard = c.guard;

    auto lines = runTaskIn(taskEnv, tasks::HandleMigrateVM, {{"name", c.vm}, {"dest_uri", "test:///default"}});
    vmtest::migrationInProgress() = nullptr;

    EXPECT_TRUE(lastedUntilTheEnd) << "neither aborted nor finished in 10 s";
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i] << "\n !~ " << c.lines[i];
    }
    Events want = {"open test:///default c1", "lookup c1 d1", "open test:///default c2", "open test:///default c3",
                   "lookup c3 d2", "migrate d1 (test:///default, NULL, NULL, 27, NULL, 0)"};
    if (c.aborts) want.push_back("abort d2");
    want.insert(want.end(), {"free d2", "close c3 -> 0", "close c2 -> 0", "free d1", "close c1 -> 0"});
    EXPECT_EQ(trace_, want);
    EXPECT_EQ(domainState(c.vm), kRunning);
  }
  fakeJob().reset();
}

}  // namespace

// The stand-ins for the two calls the test driver lacks; libvirt's own answer
// whenever the running test has not scripted one.
extern "C" int virDomainGetJobStats(virDomainPtr dom, int* type, virTypedParameterPtr* params, int* nparams,
                                    unsigned int flags) {
  if (fakeJob().sample(type, params, nparams)) return 0;
  static auto fn = vmtest::detail::real<int (*)(virDomainPtr, int*, virTypedParameterPtr*, int*, unsigned int)>(
      "virDomainGetJobStats");
  return fn(dom, type, params, nparams, flags);
}

extern "C" int virDomainAbortJob(virDomainPtr dom) {
  vmtest::trace().domainEvent("abort", dom);
  if (fakeJob().abort()) return 0;
  static auto fn = vmtest::detail::real<int (*)(virDomainPtr)>("virDomainAbortJob");
  return fn(dom);
}
