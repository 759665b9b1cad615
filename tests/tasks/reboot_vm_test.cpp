// reboot_vm and reboot_hard_vm against libvirt's test driver.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libvirt_env.h"
#include "support/log_capture.h"
#include "tasks/handlers.h"

namespace {

using nlohmann::json;
using vmtest::Events;
using vmtest::State;

constexpr int kRunning = 1;  // VIR_DOMAIN_RUNNING

class RebootTest : public vmtest::LibvirtTest {
 protected:
  // A template, so each handler is passed through to runTask with its own type.
  template <class Handler>
  std::vector<std::string> run(Handler handler, const json& payload) {
    return runTask(handler, payload);
  }
};

// A successful reboot logs one line, leaves the outcome ok and the domain running, and produces
// the trace that vmtest::openLookupRelease() describes.
TEST_F(RebootTest, RebootRunningDomain) {
  defineDomain("rb-running", State::kRunning);

  EXPECT_EQ(run(tasks::HandleRebootVM, {{"name", "rb-running"}}),
            (std::vector<std::string>{"[reboot_vm] VM rb-running перезапущена"}));
  EXPECT_TRUE(outcome_.ok);
  EXPECT_EQ(trace_, vmtest::openLookupRelease());
  EXPECT_EQ(domainState("rb-running"), kRunning);
}

// The driver refuses to reboot a shut-off domain. The error is logged as one line, the outcome is
// failed, and the domain and connection are still released.
TEST_F(RebootTest, RebootRefusedForShutOffDomain) {
  defineDomain("rb-shutoff", State::kShutOff);

  auto lines = run(tasks::HandleRebootVM, {{"name", "rb-shutoff"}});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[reboot_vm] reboot error: virError(Code=")) << lines[0];
  EXPECT_FALSE(outcome_.ok);
  EXPECT_EQ(trace_, vmtest::openLookupRelease());
}

// With no such domain, only the connection is opened and closed. The reboot_vm not-found line
// leaves out the VM name; the reboot_hard_vm line includes it.
TEST_F(RebootTest, UnknownDomain) {
  struct Case {
    // One function-pointer type fits both handlers, so they can share one case table.
    tasks::Outcome (*handler)(const tasks::TaskEnv&, uint64_t, const tasks::Payload&);
    const char* prefix;
  };
  const Case cases[] = {
      {tasks::HandleRebootVM, "[reboot_vm] not found: virError(Code="},
      {tasks::HandleHardRebootVM, "[reboot_hard_vm] VM rb-none not found: virError(Code="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto lines = run(c.handler, {{"name", "rb-none"}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.prefix)) << lines[0];
    EXPECT_FALSE(outcome_.ok);
    EXPECT_EQ(trace_, (Events{"open test:///default c1", "close c1 -> 0"}));
  }
}

TEST_F(RebootTest, HardRebootStartsTheDomainWhateverItsState) {
  // For a domain that is not running the destroy fails, silently.
  struct Case {
    const char* name;
    State state;
  };
  const Case cases[] = {
      {"rbh-shutoff", State::kShutOff},
      {"rbh-running", State::kRunning},
      {"rbh-paused", State::kPaused},
  };
  // Whatever the starting state, each case ends with the domain running, one success line and an
  // ok outcome.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defineDomain(c.name, c.state);

    EXPECT_EQ(run(tasks::HandleHardRebootVM, {{"name", c.name}}),
              (std::vector<std::string>{"[reboot_hard_vm] VM " + std::string(c.name) + " restarted (hard reboot)"}));
    EXPECT_EQ(trace_, vmtest::openLookupRelease());
    EXPECT_EQ(domainState(c.name), kRunning);
    EXPECT_TRUE(outcome_.ok);
  }
}

TEST_F(RebootTest, HardRebootStartFailure) {
  // A transient domain is gone once destroyed: there is nothing to start.
  defineDomain("rbh-transient", State::kTransientRunning);

  auto lines = run(tasks::HandleHardRebootVM, {{"name", "rbh-transient"}});

  // The failed start is the only line logged, and the handles are released even though the task
  // failed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[reboot_hard_vm] failed to start VM rbh-transient: virError(Code=")) << lines[0];
  EXPECT_FALSE(outcome_.ok);
  EXPECT_EQ(trace_, vmtest::openLookupRelease());
}

}  // namespace
