// The OS-image metrics for GET /metrics: how uploads and deletions ended,
// the bytes that came in and went out to disk, and how long unpacking took.
//
//   auto m = std::make_shared<images::StoreMetrics>(registry);
//   m->upload(200);            // by the status of the answer
//   m->received(part.size());
//
//   agent_os_uploads_total{outcome}         success (200), rejected (400), conflict (409), failed (500)
//   agent_os_deletions_total{outcome}       the same for DELETE /delete_os/:name
//   agent_upload_bytes_total                bytes of uploaded archives received
//   agent_extracted_bytes_total             bytes of file data unpacked
//   agent_extraction_duration_seconds       histogram of unpacking times
//
// Every outcome's series exists from the start. Any thread may count.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "metrics/registry.h"

namespace images {

class StoreMetrics {
 public:
  explicit StoreMetrics(metrics::Registry& registry);

  void upload(int status);
  void deletion(int status);
  void received(uint64_t bytes);
  void extracted(uint64_t bytes, std::chrono::duration<double> took);

 private:
  // success, rejected, conflict, failed
  using ByOutcome = std::array<metrics::Counter*, 4>;
  static void count(const ByOutcome& counters, int status);

  ByOutcome uploads_{};
  ByOutcome deletions_{};
  metrics::Counter* received_;
  metrics::Counter* extracted_;
  metrics::Histogram* extraction_;
};

}  // namespace images
