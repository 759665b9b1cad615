// The migration guard's watcher thread against libvirt's test driver: it
// ends on every path, also when it cannot watch at all, and the task's
// migration goes on regardless.
#include "tasks/migration_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace tasks {
namespace {

using std::chrono::hours;

// Makes the watch and destroys it on a thread of its own, which must be back
// within 30 s (the destructor waits for the watcher thread). A watch that
// does not end aborts the test binary: waiting on would hang it.
void watchAndStop(const MigrationGuardSettings& settings, const std::string& uri, const std::string& name) {
  auto done = std::async(std::launch::async, [&] { MigrationWatch watch(settings, uri, name); });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the watch of %s on %s did not end\n", name.c_str(), uri.c_str());
    std::abort();
  }
  done.get();
}

TEST(MigrationWatchTest, CannotWatchLogsWhyAndEnds) {
  const MigrationGuardSettings settings{.stall = hours(1), .poll = hours(1)};
  struct Case {
    const char* uri;
    const char* name;
  };
  const Case cases[] = {
      {"test:///no/such/host.xml", "test"},  // no connection
      {"test:///default", "no-such-vm"},     // no such machine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    testsupport::LogCapture log;
    watchAndStop(settings, c.uri, c.name);
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    const std::string want = std::string("[migrate_vm] migration of VM ") + c.name + " runs unguarded: virError(Code=";
    EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
  }
}

// A watch between two samples an hour apart ends as soon as the task is
// done with it: the stop wakes the watcher, which logs nothing.
TEST(MigrationWatchTest, StopsBetweenSamplesWithoutWaitingForTheNext) {
  const MigrationGuardSettings settings{.stall = hours(1), .poll = hours(1)};
  testsupport::LogCapture log;
  watchAndStop(settings, "test:///default", "test");
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tasks
