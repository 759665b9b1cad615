// Counters, gauges, histograms, their labelled families and the registry.
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace metrics {
namespace {

// Label values are joined with this byte between them to form one map key, so the values {"a",
// "b"} give the key "a\xffb".
constexpr char kJoin = '\xff';

// With no values, as for a family without labels, the key is the empty string, so such a family
// holds at most one child.
template <class Values>
std::string joinValues(const Values& values) {
  std::string key;
  bool first = true;
  for (const auto& v : values) {
    if (!first) key += kJoin;
    first = false;
    key += v;
  }
  return key;
}

// Throws std::invalid_argument for a name that fails validLabelName, for a repeated name, and for
// "le" on a histogram, because Family<Histogram>::write adds "le" itself to every bucket sample.
// Each name is compared only with the names before it.
void checkLabelNames(const std::string& metric, const std::vector<std::string>& names, bool histogram) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!validLabelName(names[i]) || (histogram && names[i] == "le")) {
      throw std::invalid_argument("metric " + metric + ": invalid label name \"" + names[i] + "\"");
    }
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      throw std::invalid_argument("metric " + metric + ": label \"" + names[i] + "\" given twice");
    }
  }
}

// A metric without labels whose value is read while rendering.
class CallbackEntry final : public Entry {
 public:
  // type_ is only a view: the two callers in this file pass the string literals "gauge" and
  // "counter".
  CallbackEntry(std::string name, std::string help, std::string_view type, std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), type_(type), read_(std::move(read)) {}
  void write(TextWriter& out) const override {
    out.header(name_, type_, help_);
    // read_ is called on every render, while render() holds the registry mutex.
    out.sample(name_, {}, read_());
  }

 private:
  std::string name_;
  std::string help_;
  std::string_view type_;
  std::function<double()> read_;
};

}  // namespace

// counts_ has one slot per bound plus a final +Inf slot. All histograms of one family share the
// same bounds vector.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1)) {}

void Histogram::observe(double v) noexcept {
  // The first bucket whose upper bound is >= v; NaN lands in +Inf.
  const auto& b = *bounds_;
  // lower_bound makes each bound inclusive. With bounds {1, 5}, v=5 goes to slot 1, v=7 to slot 2
  // (+Inf), and v=0.5 to slot 0.
  const size_t i =
      std::isnan(v) ? b.size() : static_cast<size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The count and the sum are two separate relaxed updates, so a concurrent snapshot can see one
  // without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Running totals turn the per-slot counts into cumulative bucket values. Slot counts {2, 1, 3}
// give cumulative {2, 3, 6} and count 6.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_->size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

template <class M>
Family<M>::Family(std::string name, std::string help, std::vector<std::string> labelNames, Make make)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)), make_(std::move(make)) {}

template <class M>
template <class Values>
M& Family<M>::find(const Values& values) {
  // Values are matched to label names by position, so their number must equal the number of names.
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument("metric " + name_ + ": " + std::to_string(labelNames_.size()) +
                                " label values expected, got " + std::to_string(values.size()));
  }
  const std::string key = joinValues(values);
  {
    // The fast path takes a shared lock for an existing child. A miss retakes the lock
    // exclusively, and try_emplace covers another thread that inserted the same key in between, so
    // make_ runs once per key.
    std::shared_lock lock(mu_);
    if (auto it = children_.find(key); it != children_.end()) return *it->second.metric;
  }
  std::unique_lock lock(mu_);
  auto [it, inserted] = children_.try_emplace(key);
  if (inserted) {
    // The values are stored apart from the key because rendering needs each one separately.
    it->second.values.assign(values.begin(), values.end());
    it->second.metric = make_();
  }
  // The metric lives on the heap through make_, so the reference returned here stays valid while
  // the family exists.
  return *it->second.metric;
}

template <class M>
M& Family<M>::with(std::initializer_list<std::string_view> values) {
  return find(values);
}

template <class M>
M& Family<M>::with(const std::vector<std::string>& values) {
  return find(values);
}

template <>
void Family<Counter>::write(TextWriter& out) const {
  out.header(name_, "counter", help_);
  std::shared_lock lock(mu_);
  // Children are written in the iteration order of children_, under a shared lock so lookups can
  // go on at the same time.
  for (const auto& [key, child] : children_) {
    out.sample(name_, labelNames_, child.values, {}, child.metric->value());
  }
}

template <>
void Family<Gauge>::write(TextWriter& out) const {
  out.header(name_, "gauge", help_);
  std::shared_lock lock(mu_);
  for (const auto& [key, child] : children_) {
    out.sample(name_, labelNames_, child.values, {}, child.metric->value());
  }
}

template <>
void Family<Histogram>::write(TextWriter& out) const {
  out.header(name_, "histogram", help_);
  const std::string bucket = name_ + "_bucket";
  const std::string sum = name_ + "_sum";
  const std::string count = name_ + "_count";
  std::string le;
  std::shared_lock lock(mu_);
  for (const auto& [key, child] : children_) {
    const Histogram::Snapshot s = child.metric->snapshot();
    const std::vector<double>& bounds = child.metric->bounds();
    for (size_t i = 0; i < s.cumulative.size(); ++i) {
      le.clear();
      // The last cumulative slot has no bound; it is written with HUGE_VAL as its le. The le
      // string is reused from bucket to bucket.
      appendNumber(le, i < bounds.size() ? bounds[i] : HUGE_VAL);
      out.sample(bucket, labelNames_, child.values, {"le", le}, s.cumulative[i]);
    }
    out.sample(sum, labelNames_, child.values, {}, s.sum);
    out.sample(count, labelNames_, child.values, {}, s.count);
  }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// Only the first name is checked for validity. All names are checked for duplicates before any is
// inserted, so a failed histogram registers none of its four names, and the throw frees the entry.
void Registry::add(std::vector<std::string> names, std::unique_ptr<Entry> entry) {
  if (!validMetricName(names.front())) throw std::invalid_argument("invalid metric name \"" + names.front() + "\"");
  std::lock_guard lock(mu_);
  for (const std::string& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      throw std::invalid_argument("metric " + n + " registered twice");
    }
  }
  names_.insert(names_.end(), names.begin(), names.end());
  entries_.push_back(std::move(entry));
}

Family<Counter>& Registry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
  checkLabelNames(name, labelNames, false);
  auto family = std::make_unique<Family<Counter>>(name, std::move(help), std::move(labelNames),
                                                  [] { return std::make_unique<Counter>(); });
  // The reference is taken before ownership moves into entries_; the family stays put on the heap,
  // so the reference lasts as long as the registry.
  Family<Counter>& ref = *family;
  add({name}, std::move(family));
  return ref;
}

Family<Gauge>& Registry::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  checkLabelNames(name, labelNames, false);
  auto family = std::make_unique<Family<Gauge>>(name, std::move(help), std::move(labelNames),
                                                [] { return std::make_unique<Gauge>(); });
  Family<Gauge>& ref = *family;
  add({name}, std::move(family));
  return ref;
}

Family<Histogram>& Registry::histogram(std::string name, std::string help, std::vector<double> bounds,
                                       std::vector<std::string> labelNames) {
  checkLabelNames(name, labelNames, true);
  // Bounds must be finite and strictly ascending. An empty list is accepted and gives only the
  // +Inf bucket.
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      throw std::invalid_argument("metric " + name + ": bucket bounds must be finite and ascending");
    }
  }
  auto shared = std::make_shared<const std::vector<double>>(std::move(bounds));
  auto family = std::make_unique<Family<Histogram>>(name, std::move(help), std::move(labelNames),
                                                    [shared] { return std::make_unique<Histogram>(shared); });
  Family<Histogram>& ref = *family;
  // A histogram also writes these series, so no other metric may take them.
  add({name, name + "_bucket", name + "_sum", name + "_count"}, std::move(family));
  return ref;
}

void Registry::gaugeCallback(std::string name, std::string help, std::function<double()> read) {
  add({name}, std::make_unique<CallbackEntry>(name, std::move(help), "gauge", std::move(read)));
}

void Registry::counterCallback(std::string name, std::string help, std::function<double()> read) {
  add({name}, std::make_unique<CallbackEntry>(name, std::move(help), "counter", std::move(read)));
}

// The registry mutex is held across every write, so registration waits until a render ends.
// Entries appear in the order they were registered.
std::string Registry::render() const {
  std::string out;
  out.reserve(4096);
  TextWriter writer(out);
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) e->write(writer);
  return out;
}

}  // namespace metrics
