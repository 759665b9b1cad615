// The metrics registry: exposition bytes, escapes, histogram buckets,
// registration mistakes, concurrent updates, and promtool's verdict.
#include "metrics/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/process_metrics.h"
#include "metrics/text_format.h"

namespace {

using metrics::Registry;

// The render below shows that families appear in registration order. Within a family, children are
// sorted by label value, so create_vm comes before reboot_vm even though reboot_vm was incremented
// first.
TEST(MetricsRegistry, RendersEveryKindInRegistrationOrder) {
  Registry reg;
  auto& accepted = reg.counter("agent_tasks_accepted_total", "Tasks queued.", {"type"});
  accepted.with({"reboot_vm"}).inc();
  accepted.with({"create_vm"}).inc(3);
  reg.gauge("agent_workers_busy", "Workers running a task.").with({}).set(2);
  // Buckets are cumulative and bounds are inclusive: 0.25 falls in le="0.5" (1), 10 also counts in
  // le="10" (2), and 42.5 only in +Inf (3). The sum is 0.25 + 10 + 42.5 = 52.75.
  auto& dur = reg.histogram("agent_task_duration_seconds", "Task run time.", {0.5, 10}, {"type"});
  dur.with({"create_vm"}).observe(0.25);
  dur.with({"create_vm"}).observe(10);
  dur.with({"create_vm"}).observe(42.5);
  reg.gaugeCallback("agent_queue_tasks_waiting", "Tasks waiting.", [] { return 7.0; });
  reg.counterCallback("process_cpu_seconds_total", "CPU time.", [] { return 1.5; });

  // The le label follows the family's own labels, and a family with no labels is written with no
  // braces at all.
  EXPECT_EQ(reg.render(),
            "# HELP agent_tasks_accepted_total Tasks queued.\n"
            "# TYPE agent_tasks_accepted_total counter\n"
            "agent_tasks_accepted_total{type=\"create_vm\"} 3\n"
            "agent_tasks_accepted_total{type=\"reboot_vm\"} 1\n"
            "# HELP agent_workers_busy Workers running a task.\n"
            "# TYPE agent_workers_busy gauge\n"
            "agent_workers_busy 2\n"
            "# HELP agent_task_duration_seconds Task run time.\n"
            "# TYPE agent_task_duration_seconds histogram\n"
            "agent_task_duration_seconds_bucket{type=\"create_vm\",le=\"0.5\"} 1\n"
            "agent_task_duration_seconds_bucket{type=\"create_vm\",le=\"10\"} 2\n"
            "agent_task_duration_seconds_bucket{type=\"create_vm\",le=\"+Inf\"} 3\n"
            "agent_task_duration_seconds_sum{type=\"create_vm\"} 52.75\n"
            "agent_task_duration_seconds_count{type=\"create_vm\"} 3\n"
            "# HELP agent_queue_tasks_waiting Tasks waiting.\n"
            "# TYPE agent_queue_tasks_waiting gauge\n"
            "agent_queue_tasks_waiting 7\n"
            "# HELP process_cpu_seconds_total CPU time.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.5\n");
}

// A family with labels but no with() call yet has no series, so only its HELP and TYPE lines are
// written.
TEST(MetricsRegistry, FamilyWithoutChildrenWritesOnlyItsHeader) {
  Registry reg;
  reg.counter("agent_result_posts_total", "Result posts.", {"outcome"});
  EXPECT_EQ(reg.render(),
            "# HELP agent_result_posts_total Result posts.\n"
            "# TYPE agent_result_posts_total counter\n");
}

// In HELP, only backslash and newline are escaped. In label values the double quote is escaped
// too, and non-ASCII text like "ü" is written unchanged.
TEST(MetricsRegistry, EscapesHelpAndLabelValues) {
  Registry reg;
  reg.counter("x_total", "a \\ b\nc \"quoted\"", {"route", "code"}).with({"/a\"b\\c\nd", "ü"}).inc();
  EXPECT_EQ(reg.render(),
            "# HELP x_total a \\\\ b\\nc \"quoted\"\n"
            "# TYPE x_total counter\n"
            "x_total{route=\"/a\\\"b\\\\c\\nd\",code=\"ü\"} 1\n");
}

TEST(MetricsTextFormat, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},          {-0.0, "-0"},           {1, "1"},        {0.25, "0.25"},       {0.1, "0.1"},
      {1e21, "1e+21"},   {123456789, "123456789"}, {-2.5, "-2.5"}, {NAN, "NaN"},
      {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    metrics::appendNumber(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string big;
  // The largest uint64 must come out with all twenty exact digits, which a double could not hold.
  metrics::appendNumber(big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big, "18446744073709551615");
}

// With bounds 1 and 5: -3 and 1.0 land in le=1 (2). Adding 1.0000001 and 5.0 gives le=5 a total of
// 4. 5.5 and NaN fall only in +Inf (6).
TEST(MetricsHistogram, BoundsAreInclusiveAndNaNCountsAsInf) {
  auto bounds = std::make_shared<const std::vector<double>>(std::vector<double>{1, 5});
  metrics::Histogram h(bounds);
  for (double v : {-3.0, 1.0, 1.0000001, 5.0, 5.5, std::nan("")}) h.observe(v);
  const auto s = h.snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(s.count, 6u);
  EXPECT_TRUE(std::isnan(s.sum));  // a NaN observation poisons the sum, as in every client
}

TEST(MetricsRegistry, RefusesMistakes) {
  struct Case {
    const char* what;
    std::function<void(Registry&)> act;
  };
  const std::vector<Case> cases = {
      {"empty metric name", [](Registry& r) { r.counter("", "h"); }},
      {"metric name starting with a digit", [](Registry& r) { r.counter("1x_total", "h"); }},
      {"metric name with a dash", [](Registry& r) { r.gauge("agent-busy", "h"); }},
      {"label name with a colon", [](Registry& r) { r.counter("x_total", "h", {"a:b"}); }},
      {"reserved label name", [](Registry& r) { r.counter("x_total", "h", {"__name"}); }},
      {"label given twice", [](Registry& r) { r.counter("x_total", "h", {"type", "type"}); }},
      {"le on a histogram", [](Registry& r) { r.histogram("x_seconds", "h", {1}, {"le"}); }},
      {"descending bounds", [](Registry& r) { r.histogram("x_seconds", "h", {5, 1}); }},
      {"infinite bound", [](Registry& r) { r.histogram("x_seconds", "h", {1, HUGE_VAL}); }},
      {"same name twice",
       [](Registry& r) {
         r.counter("x_total", "h");
         r.gaugeCallback("x_total", "h", [] { return 0.0; });
       }},
      {"name a histogram writes",
       [](Registry& r) {
         r.histogram("x_seconds", "h", {1});
         // A histogram named x_seconds also writes the series x_seconds_count, so a counter with
         // that name is a clash.
         r.counter("x_seconds_count", "h");
       }},
      {"histogram over a taken series",
       [](Registry& r) {
         r.gauge("x_seconds_sum", "h");
         // The clash is caught in the other order too: the histogram's x_seconds_sum series is
         // already taken by a gauge.
         r.histogram("x_seconds", "h", {1});
       }},
      {"too few label values", [](Registry& r) { r.counter("x_total", "h", {"a", "b"}).with({"1"}); }},
      {"values for a family without labels", [](Registry& r) { r.gauge("x", "h").with({"1"}); }},
  };
  // Each case gets a fresh registry, so no throw can come from a name registered by an earlier
  // case.
  for (const Case& c : cases) {
    Registry reg;
    EXPECT_THROW(c.act(reg), std::invalid_argument) << c.what;
  }
}

TEST(MetricsRegistry, ChildrenStayPutWhileOthersAreAdded) {
  Registry reg;
  auto& fam = reg.counter("x_total", "h", {"n"});
  metrics::Counter& first = fam.with({"0"});
  first.inc(5);
  for (int i = 1; i < 2000; ++i) fam.with({std::to_string(i)}).inc();
  // After 1999 more children are added, with() still returns the same object. A reference kept
  // from with() stays valid as the family grows.
  EXPECT_EQ(&fam.with({"0"}), &first);
  EXPECT_EQ(first.value(), 5u);
}

TEST(MetricsRegistry, ConcurrentUpdatesAndScrapesLoseNothing) {
  Registry reg;
  auto& requests = reg.counter("http_total", "h", {"route"});
  auto& busy = reg.gauge("busy", "h");
  auto& dur = reg.histogram("d_seconds", "h", {1, 2});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Shared children and children made by several threads at once.
        requests.with({"/task"}).inc();
        // Fifty route children are created by all four threads at once, so creating a child must
        // not lose or duplicate one.
        requests.with({"/r" + std::to_string(i % 50)}).inc();
        busy.with({}).inc();
        // Odd threads observe 0.5 and even threads 1.5. So le=1 gets 2 × 20000 = 40000, le=2 and
        // +Inf get all 80000, and the sum is 40000 × 0.5 + 40000 × 1.5 = 80000.
        dur.with({}).observe(t % 2 ? 0.5 : 1.5);
        busy.with({}).dec();
      }
    });
  }
  // A fifth thread renders while the updates run, so scraping must not disturb concurrent writers.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)reg.render();
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(requests.with({"/task"}).value(), uint64_t{kThreads} * kPerThread);
  uint64_t spread = 0;
  for (int r = 0; r < 50; ++r) spread += requests.with({"/r" + std::to_string(r)}).value();
  EXPECT_EQ(spread, uint64_t{kThreads} * kPerThread);
  // Every inc is paired with a dec in the same pass, so the gauge ends at exactly zero.
  EXPECT_EQ(busy.with({}).value(), 0.0);
  const auto s = dur.with({}).snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{kThreads / 2 * kPerThread, kThreads * kPerThread,
                                                 kThreads * kPerThread}));
  EXPECT_DOUBLE_EQ(s.sum, kThreads / 2 * kPerThread * 2.0);
}

// Runs `promtool check metrics` on `text`; its verdict and what it said.
struct Verdict {
  int status = -1;
  std::string output;
};
Verdict promtoolCheck(const std::string& text) {
  // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
  // literal.
  char dir[] = "/tmp/metrics-test-XXXXXX";
  // If the directory cannot be made, the default Verdict is returned: status -1 and empty output.
  if (::mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/in.prom";
  const std::string out = std::string(dir) + "/out.txt";
  std::ofstream(in) << text;
  // The shell sends both promtool streams to one file, so warnings and errors are captured alike.
  const std::string cmd = "promtool check metrics <" + in + " >" + out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream said(out);
  // std::system returns a wait status. An exit code is only taken from a normal exit, and a death
  // by signal becomes -1.
  Verdict v{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1,
            std::string(std::istreambuf_iterator<char>(said), std::istreambuf_iterator<char>())};
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return v;
}

TEST(MetricsRegistry, PromtoolAcceptsTheExposition) {
  // A missing promtool fails the test instead of skipping it.
  ASSERT_EQ(std::system("command -v promtool >/dev/null"), 0)
      << "promtool is missing: scripts/install-deps.sh --test installs the Debian package prometheus";
  Registry reg;
  metrics::RegisterProcessMetrics(reg);
  metrics::RegisterBuildInfo(reg, "0.1.0");
  reg.counter("agent_http_requests_total", "HTTP requests by route and status code.", {"route", "code"})
      .with({"/delete_os/:name", "200"})
      .inc();
  reg.histogram("agent_extraction_duration_seconds", "Time spent unpacking an OS image.", {0.1, 1, 10})
      .with({})
      .observe(0.3);
  reg.gauge("agent_workers_busy", "Workers running a task.").with({}).set(1);
  reg.counter("agent_upload_bytes_total", "Bytes of uploaded archives.", {}).with({}).inc(1234);

  const Verdict ok = promtoolCheck(reg.render());
  EXPECT_EQ(ok.status, 0) << ok.output << "\n" << reg.render();
  // Empty output means promtool accepted the text with no warnings either, not just with a zero
  // exit status.
  EXPECT_EQ(ok.output, "");

  // The check has teeth: a counter without the _total suffix is refused.
  Registry bad;
  // Without this refusal, a promtool that accepted anything would make the check above
  // meaningless.
  bad.counter("agent_tasks_accepted", "Tasks queued.").with({}).inc();
  const Verdict refused = promtoolCheck(bad.render());
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("_total"), std::string::npos) << refused.output;
}

}  // namespace
