// Writing the Prometheus text exposition format, version 0.0.4.
//
//   std::string out;
//   metrics::TextWriter w(out);
//   w.header("agent_tasks_accepted_total", "counter", "Tasks queued.");
//   w.sample("agent_tasks_accepted_total", {{"type", "create_vm"}}, 3);
//   // # HELP agent_tasks_accepted_total Tasks queued.
//   // # TYPE agent_tasks_accepted_total counter
//   // agent_tasks_accepted_total{type="create_vm"} 3
//
// Help texts and label values are escaped as the format asks (backslash,
// line feed, and in label values the double quote); numbers are written in
// their shortest exact form, with +Inf, -Inf and NaN spelled the format's way.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// The Content-Type of the exposition.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool validMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved for Prometheus).
bool validLabelName(std::string_view name);

// Appends `v` as the format writes sample values and bucket bounds.
void appendNumber(std::string& out, double v);
void appendNumber(std::string& out, uint64_t v);

class TextWriter {
 public:
  using Label = std::pair<std::string_view, std::string_view>;

  explicit TextWriter(std::string& out) : out_(out) {}

  // "# HELP" and "# TYPE" lines; `type` is counter, gauge or histogram.
  void header(std::string_view name, std::string_view type, std::string_view help);

  // One sample line. `names` and `values` are parallel; `extra` (such as
  // the bucket's "le") follows them when its name is not empty.
  void sample(std::string_view name, std::span<const std::string> names, std::span<const std::string> values,
              Label extra, double value);
  void sample(std::string_view name, std::span<const std::string> names, std::span<const std::string> values,
              Label extra, uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

 private:
  void beginSample(std::string_view name, std::span<const std::string> names, std::span<const std::string> values,
                   Label extra);
  void appendLabel(bool& first, std::string_view name, std::string_view value);

  std::string& out_;
};

}  // namespace metrics
