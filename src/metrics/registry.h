// The agent's metrics: counters, gauges and histograms with labels, and their
// Prometheus text exposition (format 0.0.4) for GET /metrics.
//
//   metrics::Registry reg;
//   auto& accepted = reg.counter("agent_tasks_accepted_total", "Tasks queued.", {"type"});
//   metrics::Counter& created = accepted.with({"create_vm"});  // look up once ...
//   created.inc();                                              // ... then one atomic add
//   reg.histogram("agent_task_duration_seconds", "...", {1, 10, 60}, {"type"})
//       .with({"create_vm"}).observe(12.5);
//   reg.gaugeCallback("agent_queue_tasks_waiting", "...", [&q] { return double(q.waiting()); });
//   std::string body = reg.render();
//
// Updating a metric is a relaxed atomic operation (a histogram: a bucket
// search and two of them); no lock is taken. `with` takes a shared lock and
// one map lookup, so a hot path looks its child up once and keeps the
// reference: children live as long as the registry. Callback metrics are
// read only while rendering. Families are rendered in the order of their
// registration, children in the order of their label values.
//
// Registration belongs to start-up: an invalid metric or label name, or a
// second metric of the same name, is a programming error and throws
// std::invalid_argument, as does `with` given the wrong number of values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/text_format.h"

namespace metrics {

// A value that only goes up (counts of events, bytes).
class Counter {
 public:
  void inc(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down (busy workers, a build's constant 1).
class Gauge {
 public:
  void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(double d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  void inc() noexcept { add(1); }
  void dec() noexcept { add(-1); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counts of observations per bucket, their sum and their number. The upper
// bounds are fixed when the family is registered (ascending, finite); the
// +Inf bucket is implicit.
class Histogram {
 public:
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  void observe(double v) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;  // equals cumulative.back()
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// What the registry keeps for each metric name.
class Entry {
 public:
  virtual ~Entry() = default;
  virtual void write(TextWriter& out) const = 0;
};

// One metric name with its label names and one child per set of label
// values. A family without labels has exactly one child, `with({})`.
template <class M>
class Family final : public Entry {
 public:
  using Make = std::function<std::unique_ptr<M>()>;
  Family(std::string name, std::string help, std::vector<std::string> labelNames, Make make);

  // The child for these label values (as many as label names), made on first
  // use. The reference stays valid as long as the registry.
  M& with(std::initializer_list<std::string_view> values);
  M& with(const std::vector<std::string>& values);

  const std::string& name() const { return name_; }
  void write(TextWriter& out) const override;

 private:
  struct Child {
    std::vector<std::string> values;
    std::unique_ptr<M> metric;
  };
  template <class Values>
  M& find(const Values& values);

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const Make make_;
  mutable std::shared_mutex mu_;
  // Keyed by the label values joined with 0xFF, a byte that UTF-8 text
  // never holds; guarded by mu_.
  std::map<std::string, Child, std::less<>> children_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Family<Counter>& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Histogram>& histogram(std::string name, std::string help, std::vector<double> bounds,
                               std::vector<std::string> labelNames = {});

  // Metrics without labels whose value is read when rendering. `read` runs
  // on the rendering thread and must be safe to call from it at any time.
  void gaugeCallback(std::string name, std::string help, std::function<double()> read);
  void counterCallback(std::string name, std::string help, std::function<double()> read);

  // The exposition of every metric, in the text format of kContentType.
  std::string render() const;

 private:
  // Takes `names` (the metric's own name first) or throws if one is taken.
  void add(std::vector<std::string> names, std::unique_ptr<Entry> entry);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mu_; registration order
  std::vector<std::string> names_;               // guarded by mu_; every series name taken
};

}  // namespace metrics
