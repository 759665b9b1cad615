// The migration guard against the two real daemons: a live migration that
// never converges is aborted, the machine stays here and runs on, and the
// worker that ran the migration takes the next task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "agent_process.h"
#include "host.h"
#include "recording_panel.h"
#include "suite_environment.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A qcow2 disk in `dir` whose first sector is the busy guest's boot sector
// (busy_guest.s), 1 MiB in all.
std::string makeBusyGuestDisk(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name + ".qcow2";
  CommandOutput out = runCommand({"qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", AGENT_E2E_BUSY_GUEST, path});
  if (out.status == 0) out = runCommand({"qemu-img", "resize", "-q", "-f", "qcow2", path, "1M"});
  if (out.status != 0) ADD_FAILURE() << "qemu-img: " << out.output;
  return path;
}

// Where `needle` first occurs in the log, or npos.
size_t logPosition(const AgentProcess& agent, const std::string& needle) { return agent.log().find(needle); }

// The guest writes 16 MiB of its memory without pause while the migration may
// send 2 MiB/s: each copy pass starts again with 16 MiB to send, and takes 8 s
// to get back below the low of the first pass. With a stall of 5 s the guard
// gives up some 5 s into the second pass, about 25 s after the start. One
// worker only, and the next task already queued behind the migration: it runs
// as soon as the guard has freed the worker.
TEST(MigrationGuard, MigrationThrottledToATrickleIsAbortedAndTheWorkerIsFreeAgain) {
  std::optional<std::string> peer = peerURI();
  std::optional<std::string> shared = sharedDir();
  if (!peer || !shared) GTEST_SKIP() << "no migration peer (see scripts/libvirt-start.sh)";

  RecordingPanel panel;
  AgentProcess agent = AgentProcess::start(
      {.workers = 1, .panelURL = panel.url(), .extraConfig = "migration_stall: 5\n"}, newWorkDir("migration-guard"));
  const std::string name = suiteName("trickle");
  const std::string disk = makeBusyGuestDisk(*shared, name);
  nlohmann::json result = createVM(agent, panel, "trickle-1", vmPayload(name, disk));
  ASSERT_EQ(result.value("status", ""), "success") << result.dump() << "\n" << agent.log();
  CommandOutput speed = virsh({"migrate-setspeed", name, "2"});
  ASSERT_EQ(speed.status, 0) << speed.output;

  const auto start = std::chrono::steady_clock::now();
  queueTask(agent, {{"type", "migrate_vm"}, {"vm_id", 7}, {"payload", {{"name", name}, {"dest_uri", *peer}}}});
  queueTask(agent, {{"type", "reboot_hard_vm"}, {"vm_id", 7}, {"payload", {{"name", name}}}});

  const std::string aborting = "[migrate_vm] aborting the migration of VM " + name + ": ";
  const std::string stalled = aborting + "the remaining data has not gone below ";
  const std::string failed = "[migrate_vm] migration error: virError(Code=";
  const std::string next = "[reboot_hard_vm] VM " + name + " restarted (hard reboot)";
  ASSERT_TRUE(agent.waitForLog(aborting, 90s)) << agent.log();
  const double abortedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(agent.waitForLog(next, 60s)) << "the worker did not take the next task:\n" << agent.log();
  std::printf("[figures] migration at 2 MiB/s of a guest writing 16 MiB, stall 5 s: aborted after %.1f s\n",
              abortedAfter);

  EXPECT_NE(logPosition(agent, stalled), std::string::npos) << "aborted for another reason:\n" << agent.log();
  EXPECT_EQ(agent.countInLog("[migrate_vm] abort of the migration"), 0u) << agent.log();
  EXPECT_EQ(agent.countInLog("успешно мигрирована"), 0u);
  // The reason, the migration's own failure and the next task, in this order.
  const size_t reasonAt = logPosition(agent, aborting), errorAt = logPosition(agent, failed),
               nextAt = logPosition(agent, next);
  ASSERT_NE(errorAt, std::string::npos) << agent.log();
  EXPECT_LT(reasonAt, errorAt);
  EXPECT_LT(errorAt, nextAt);
  EXPECT_EQ(domainState(name), "running");
  EXPECT_EQ(domainState(name, *peer), "") << "a copy was left on the destination";

  agent.stop();
  expectNoTempFiles(agent);
  removeDomain(name);
  removeDomain(name, *peer);
  std::remove(disk.c_str());
}

}  // namespace
}  // namespace e2e
