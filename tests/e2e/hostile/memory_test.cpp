// What a queue full of the largest task bodies costs: the agent keeps each
// queued task as its JSON text, not as a parsed document, so 100 queued
// bodies of 1 MiB with 100,000 JSON values each, and more requests waiting
// for room, stay far from the memory such documents would take; once the
// tasks have run, the memory goes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "hostile_support.h"
#include "http_client.h"
#include "recording_panel.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A reboot_vm task whose payload carries `values` JSON values in all (the
// request object, "type", the payload, its name and its list count; the
// list's texts make the JSON itself nearly 1 MiB), padded with blanks to
// `size` bytes.
std::string maximalBody(size_t values, size_t size) {
  std::string b = R"({"type":"reboot_vm","payload":{"name":"agent-hostile-none","junk":[)";
  for (size_t i = 0; i < values - 5; ++i) b += i ? R"(,"0123456")" : R"("0123456")";
  b += "]}}";
  b.resize(size, ' ');
  return b;
}

TEST(HostileMemory, FullQueueOfLargestBodiesStaysUnder512MiB) {
  WorkDir dir("memory");
  RecordingPanel panel;
  panel.hold();
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = panel.url()}, dir.path());
  std::this_thread::sleep_for(300ms);
  const ProcStats idle = procStats(agent.pid());

  // The one worker waits for the panel's answer to a create_vm result.
  ASSERT_EQ(postTask(agent.base(), {{"task_id", "hold"}, {"type", "create_vm"}, {"payload", {{"name", "x"}}}}).status,
            202);
  ASSERT_TRUE(panel.waitForHeld(1, 10s));

  const std::string body = maximalBody(100'000, 1024 * 1024);
  ASSERT_EQ(body.size(), 1024u * 1024);
  for (int i = 0; i < 100; ++i) {
    const HttpAnswer a = httpRequest("POST", agent.base() + "/task", body, 10s);
    ASSERT_EQ(a.status, 202) << "task " << i << ": " << a.error << a.body;
  }
  // More requests wait for room, each holding its body.
  constexpr int kWaiting = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      if (httpRequest("POST", agent.base() + "/task", body, 120s).status == 202) ++answered;
    });
  }
  std::this_thread::sleep_for(2s);
  const ProcStats full = procStats(agent.pid());
  EXPECT_EQ(answered.load(), 0) << "the queue was not full";
  std::printf("[figures] RSS idle %ld KiB, with 100 queued and %d waiting 1 MiB bodies %ld KiB\n", idle.rssKiB,
              kWaiting, full.rssKiB);
  EXPECT_LT(full.rssKiB, 512 * 1024);

  // The tasks run (each decodes its body again and fails to find its machine).
  panel.release();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(answered.load(), kWaiting);
  EXPECT_TRUE(agent.waitForLog("[worker 1] задача завершена", 180s, 1 + 100 + kWaiting));
  std::this_thread::sleep_for(500ms);
  const ProcStats after = procStats(agent.pid());
  std::printf("[figures] RSS after the tasks ran: %ld KiB\n", after.rssKiB);
  EXPECT_LT(after.rssKiB, idle.rssKiB + 32 * 1024) << "idle " << idle.rssKiB << " KiB";
}

}  // namespace
}  // namespace e2e
