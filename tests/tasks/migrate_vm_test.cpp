// migrate_vm against libvirt's test driver, which answers every migration
// with a refusal: the destination check, the migration call's arguments, the
// log lines and the order in which connections and handles are given back.
#include <cstdlib>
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

class MigrateVMTest : public vmtest::LibvirtTest {
 protected:
  std::vector<std::string> run(const json& payload) {
    testsupport::LogCapture log;
    vmtest::trace().clear();
    tasks::HandleMigrateVM(0, payload);
    trace_ = vmtest::trace().events();
    vmtest::trace().stop();
    return log.messages();
  }

  Events trace_;
};

TEST_F(MigrateVMTest, DestinationThatDoesNotAnswerStopsBeforeMigrating) {
  defineDomain("mig-nodest", State::kRunning);

  auto lines = run({{"name", "mig-nodest"}, {"dest_uri", "test+tcp://127.0.0.1:1/default"}});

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
    EXPECT_EQ(trace_, (Events{
                          "open test:///default c1",
                          "lookup c1 d1",
                          "open " + std::string(c.openedURI) + " c2",
                          "migrate d1 (" + std::string(c.dconnuri) + ", NULL, NULL, 27, NULL, 0)",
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

}  // namespace
