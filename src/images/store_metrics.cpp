// Registering and counting the OS-image metrics.
#include "images/store_metrics.h"

namespace images {

namespace {

// The order sets the index of each outcome in uploads_ and deletions_, and count() picks index 0
// to 3 by it. Reordering these names would send statuses into the wrong series.
constexpr std::array<const char*, 4> kOutcomes = {"success", "rejected", "conflict", "failed"};

}  // namespace

StoreMetrics::StoreMetrics(metrics::Registry& registry) {
  auto& uploads = registry.counter("agent_os_uploads_total",
                                   "POST /upload_os by outcome: success, rejected (400), conflict (409), failed (500).",
                                   {"outcome"});
  auto& deletions = registry.counter(
      "agent_os_deletions_total", "DELETE /delete_os/:name by outcome: success, rejected, conflict, failed.",
      {"outcome"});
  // Each outcome's labelled series is created here, before anything is counted, so all four start
  // at zero. The loop stores pointers to them so later counts need no label lookup.
  for (size_t i = 0; i < kOutcomes.size(); ++i) {
    uploads_[i] = &uploads.with({kOutcomes[i]});
    deletions_[i] = &deletions.with({kOutcomes[i]});
  }
  received_ = &registry.counter("agent_upload_bytes_total", "Bytes of uploaded OS-image archives received.").with({});
  extracted_ = &registry.counter("agent_extracted_bytes_total", "Bytes of file data unpacked from OS images.").with({});
  extraction_ = &registry
                     .histogram("agent_extraction_duration_seconds", "How long unpacking an OS image took.",
                                {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600})
                     .with({});
}

void StoreMetrics::count(const ByOutcome& counters, int status) {
  // Worked cases: 204 gives 0 (success), 404 gives 1 (rejected), 409 gives 2 (conflict), and 302
  // or 503 keep the default 3 (failed).
  size_t i = 3;  // 5xx and anything unexpected
  if (status >= 200 && status < 300) i = 0;
  if (status == 409) i = 2;
  if (status >= 400 && status < 500 && status != 409) i = 1;
  counters[i]->inc();
}

void StoreMetrics::upload(int status) { count(uploads_, status); }
void StoreMetrics::deletion(int status) { count(deletions_, status); }
void StoreMetrics::received(uint64_t bytes) { received_->inc(bytes); }

void StoreMetrics::extracted(uint64_t bytes, std::chrono::duration<double> took) {
  extracted_->inc(bytes);
  // A duration<double> counts seconds by default, so count() is in seconds, the same unit as the
  // histogram's bucket bounds.
  extraction_->observe(took.count());
}

}  // namespace images
