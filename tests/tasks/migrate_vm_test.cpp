// migrate_vm against libvirt's test driver, which answers every migration
// with a refusal: the destination check, the migration call's arguments, the
// log lines and the order in which connections and handles are given back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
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
