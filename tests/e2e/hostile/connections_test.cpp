// Clients that hold connections open, on loopback: idle ones, ones that send
// their request head a byte at a time, ones that trickle a body. Another
// client address keeps being served fast, the agent stays idle on the
// processor, every slow connection is cut at its deadline, and everything is
// given back afterwards. Bounded: 3,000 connections, about 20 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "hostile_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Pings from 127.0.0.2 every 50 ms on a thread of its own until stopped.
class Pinger {
 public:
  explicit Pinger(uint16_t port)
      : thread_([this, port] {
          while (!stop_.load()) {
            const auto at = Clock::now() - started_;
            const Ping p = pingFrom("127.0.0.2", port);
            {
              std::lock_guard lock(mu_);
              pings_.push_back({p, at});
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Pinger() { stopAndJoin(); }
  struct Timed {
    Ping ping;
    Clock::duration at;  // since the pinger started
  };
  std::vector<Timed> stopAndJoin() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  const Clock::time_point started_ = Clock::now();
  std::vector<Timed> pings_;  // guarded by mu_
  std::thread thread_;
};

void expectPingsFast(const std::vector<Pinger::Timed>& pings, size_t atLeast) {
  ASSERT_GE(pings.size(), atLeast);
  int failed = 0;
  std::chrono::microseconds worst{0};
  std::string slow;
  for (const auto& [p, at] : pings) {
    failed += p.status != 200;
    worst = std::max(worst, p.elapsed);
    if (p.status != 200 || p.elapsed >= 100ms) {
      slow += " " + std::to_string(p.status) + " in " + std::to_string(p.elapsed.count() / 1000) + " ms at " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at).count()) + " ms;";
    }
  }
  EXPECT_EQ(failed, 0) << "of " << pings.size() << " pings:" << slow;
  EXPECT_LT(worst, 100ms) << "slowest of " << pings.size() << " pings:" << slow;
  std::printf("[figures] %zu pings from 127.0.0.2, slowest %.2f ms\n", pings.size(), worst.count() / 1000.0);
}

// Waits until the agent holds no more descriptors and threads than `idle`
// (give or take `slack`); true when it did within 15 s.
bool releasedTo(const AgentProcess& agent, const ProcStats& idle, long slack, ProcStats& now) {
  const auto deadline = Clock::now() + 15s;
  for (;;) {
    now = procStats(agent.pid());
    if (now.descriptors <= idle.descriptors + slack && now.threads <= idle.threads + slack) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(HostileConnections, ThreeThousandSlowClientsLeaveOtherClientsFastAndAreCutInTime) {
  raiseOwnDescriptorLimit();
  WorkDir dir("connections");
  AgentProcess agent = AgentProcess::start({.workers = 1, .panelURL = "http://127.0.0.1:9"}, dir.path());
  const uint16_t port = portOf(agent.base());
  ASSERT_EQ(pingFrom("127.0.0.2", port).status, 200);
  std::this_thread::sleep_for(500ms);
  const ProcStats idle = procStats(agent.pid());

  enum class Kind { kIdle, kSlowHead, kSlowBody };
  struct Conn {
    int fd = -1;
    Kind kind = Kind::kIdle;
    bool closed = false;
    Clock::duration closedAfter{};
  };
  constexpr int kConnections = 3000;
  std::vector<Conn> conns(kConnections);
  Pinger pinger(port);
  const auto opened = Clock::now();
  for (int i = 0; i < kConnections; ++i) {
    Conn& c = conns[i];
    c.kind = static_cast<Kind>(i % 3);
    c.fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(c.fd, 0) << "connection " << i;
    if (c.kind == Kind::kSlowHead) sendAll(c.fd, "GET /ping HTTP/1.1\r\nHost: agent\r\nX-Slow: ");
    if (c.kind == Kind::kSlowBody) sendAll(c.fd, "POST /task HTTP/1.1\r\nHost: agent\r\nContent-Length: 100000\r\n\r\n{");
    // A hundred at a time: the kernel hands completed connections to the
    // agent in the order they came, so a ping behind 3,000 made in the same
    // instant would wait for all of them to be accepted (about 60 us each).
    if (i % 100 == 99) std::this_thread::sleep_for(30ms);
  }
  std::printf("[figures] %d connections opened in %.2f s\n", kConnections, seconds(Clock::now() - opened));

  // One byte every 2 s on every connection still open, for 16 s: past the
  // 10 s head deadline and the body's first 10 s.
  long heldAt3s = -1;
  const ProcStats start = procStats(agent.pid());
  while (Clock::now() - opened < 16s) {
    for (Conn& c : conns) {
      if (c.closed) continue;
      if (peerClosed(c.fd)) {
        c.closed = true;
        c.closedAfter = Clock::now() - opened;
        continue;
      }
      if (c.kind == Kind::kSlowHead) sendAll(c.fd, "x");
      if (c.kind == Kind::kSlowBody) sendAll(c.fd, "a");
    }
    if (heldAt3s < 0 && Clock::now() - opened > 3s) {
      heldAt3s = std::count_if(conns.begin(), conns.end(), [](const Conn& c) { return !c.closed; });
    }
    std::this_thread::sleep_for(2s);
  }
  const ProcStats end = procStats(agent.pid());
  const std::vector<Pinger::Timed> pings = pinger.stopAndJoin();

  // The agent held at most max_connections_per_ip (512) of them...
  EXPECT_GT(heldAt3s, 400);
  EXPECT_LE(heldAt3s, 512);
  // ...and cut each held one at its deadline (10 s, checked four times a
  // second; these clients look every 2 s).
  int open = 0, early = 0;
  for (const Conn& c : conns) {
    if (!c.closed) {
      ++open;
    } else if (c.closedAfter > 3s && c.closedAfter < 9s) {
      ++early;
    }
  }
  EXPECT_EQ(open, 0) << "connections the agent still held after 16 s";
  EXPECT_EQ(early, 0) << "held connections cut before their deadline";
  expectPingsFast(pings, 100);
  const double cpu = end.cpuSeconds - start.cpuSeconds;
  std::printf("[figures] agent CPU while held: %.2f s in %.1f s; %ld threads, RSS %ld KiB at the start\n", cpu,
              seconds(Clock::now() - opened), start.threads, start.rssKiB);
  EXPECT_LT(cpu, 2.0) << "the agent's processor time while the connections trickled";

  for (Conn& c : conns) ::close(c.fd);
  ProcStats after;
  EXPECT_TRUE(releasedTo(agent, idle, 2, after))
      << "idle: " << idle.descriptors << " descriptors, " << idle.threads << " threads; now " << after.descriptors
      << ", " << after.threads;
  EXPECT_EQ(pingFrom("127.0.0.2", port).status, 200);
}

// Under the default descriptor limit of a service (1,024), the agent lowers
// its connection limit to what the descriptors allow, so a flood of
// connections never brings it to the limit, where it could only accept and
// drop in a busy loop: it stays idle, logs little, and serves again once the
// flood is gone.
TEST(HostileConnections, LowDescriptorLimitNeverReachedByAFlood) {
  raiseOwnDescriptorLimit();
  WorkDir dir("descriptors");
  AgentProcess agent = AgentProcess::start(
      {.workers = 1, .panelURL = "http://127.0.0.1:9", .wrapper = {"/usr/bin/prlimit", "--nofile=1024:1024"}},
      dir.path());
  const uint16_t port = portOf(agent.base());
  EXPECT_TRUE(agent.waitForLog("max_connections 4096 lowered to 45: the limit on open files is 1024", 5s));
  std::this_thread::sleep_for(300ms);
  const ProcStats idle = procStats(agent.pid());
  const size_t logBefore = agent.log().size();

  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const ProcStats start = procStats(agent.pid());
  std::this_thread::sleep_for(5s);
  const ProcStats end = procStats(agent.pid());
  EXPECT_LT(end.cpuSeconds - start.cpuSeconds, 0.5) << "processor time in 5 s of a held flood";
  EXPECT_LE(end.descriptors, idle.descriptors + 45 + 2);
  EXPECT_LT(agent.log().size() - logBefore, 4096u) << agent.log().substr(logBefore);

  for (int fd : fds) ::close(fd);
  ProcStats after;
  EXPECT_TRUE(releasedTo(agent, idle, 2, after)) << after.descriptors << " descriptors, " << after.threads << " threads";
  EXPECT_EQ(pingFrom("127.0.0.2", port).status, 200);
}

}  // namespace
}  // namespace e2e
