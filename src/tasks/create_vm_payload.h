// Reading the payload of a create_vm task.
//
//   auto r = tasks::readCreateVMPayload(p);
//   if (!r) { /* r.error().text(): "invalid payload: \"cpu\" must be a number" */ }
//   r->cpu;   // 2 for 2.9: numbers are truncated toward zero
//
// Texts read as "" unless they are JSON strings, optional numbers as 0 unless
// they are JSON numbers, "nested_virt" is true only for JSON true. "cpu",
// "cpu_weight" and "ram" must be JSON numbers; they, "ram" in KiB and the
// bandwidth limits (with their peak and burst) must fit a signed 64-bit
// integer, "cpu" and "ram" must be at least 1 (after truncation), and
// "name" holds no control character and no "/"; otherwise the payload is
// refused with a text naming the key.
#pragma once

#include <cstdint>
#include <string>

#include "tasks/payload.h"
#include "util/result.h"

namespace tasks {

struct CreateVMPayload {
  std::string name;
  int64_t cpu = 0;
  std::string cpuModel;
  int64_t cpuWeight = 0;
  bool nested = false;
  int64_t ram = 0;  // MiB
  std::string diskPath;
  std::string isoPath;
  std::string osID;  // only whether it is non-empty counts
  std::string netIf;
  std::string ipAddr;
  int64_t netRx = 0;
  int64_t netTx = 0;
};

[[nodiscard]] util::Result<CreateVMPayload> readCreateVMPayload(const Payload& p);

}  // namespace tasks
