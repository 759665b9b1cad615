// Reading and checking the payload of a create_vm task.
#include "tasks/create_vm_payload.h"

#include <limits>
#include <optional>
#include <string_view>

namespace tasks {

namespace {

// Builds the refusal text naming the key, e.g. invalid("ram", "must be a number") gives: invalid
// payload: "ram" must be a number.
util::Error invalid(std::string_view key, std::string_view why) {
  std::string text = "invalid payload: \"";
  text.append(key).append("\" ").append(why);
  return util::Error(std::move(text));
}

// A required number, truncated toward zero.
util::Result<int64_t> required(const Payload& p, std::string_view key) {
  // A missing key and a non-number (a string "4", null, true) are refused alike; the value is read
  // as a double, so 2.9 becomes 2 and -0.5 becomes 0.
  const nlohmann::json* v = lookup(p, key);
  if (!v || !v->is_number()) return invalid(key, "must be a number");
  std::optional<int64_t> n = truncToInt64(v->get<double>());
  if (!n) return invalid(key, "does not fit a 64-bit integer");
  return *n;
}

// An optional number (0 unless a JSON number), truncated toward zero; its
// triple (the burst) must fit as well.
util::Result<int64_t> limit(const Payload& p, std::string_view key) {
  std::optional<int64_t> n = truncToInt64(f64(lookup(p, key)));
  // A third of the int64 maximum, so the burst of 3 * n written into the domain document cannot
  // wrap; both signs are bounded.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 3;
  if (!n || *n > kMax || *n < -kMax) return invalid(key, "does not fit a 64-bit integer");
  return *n;
}

}  // namespace

// Keys are read in a fixed order and the first failing number ends the read, so only that key is
// named in the error; the text keys and the flag never fail.
util::Result<CreateVMPayload> readCreateVMPayload(const Payload& p) {
  CreateVMPayload r;
  r.name = readString(p, "name");

  auto cpu = required(p, "cpu");
  if (!cpu) return std::move(cpu).error();
  r.cpu = *cpu;

  r.cpuModel = readString(p, "cpu_model");

  auto weight = required(p, "cpu_weight");
  if (!weight) return std::move(weight).error();
  r.cpuWeight = *weight;

  r.nested = readFlag(p, "nested_virt");

  auto ram = required(p, "ram");
  if (!ram) return std::move(ram).error();
  // The domain document writes ram * 1024 KiB, and bounding by max / 1024 keeps that product in
  // range, e.g. 2048 MiB gives 2097152 KiB.
  constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() / 1024;
  if (*ram > kMaxMiB || *ram < -kMaxMiB) return invalid("ram", "does not fit a 64-bit integer in KiB");
  r.ram = *ram;

  r.diskPath = readString(p, "disk_path");
  r.isoPath = readString(p, "iso_path");
  r.osID = readString(p, "os_id");
  r.netIf = readString(p, "net_interface");
  r.ipAddr = readString(p, "ip");

  auto rx = limit(p, "net_rx_limit");
  if (!rx) return std::move(rx).error();
  r.netRx = *rx;

  auto tx = limit(p, "net_tx_limit");
  if (!tx) return std::move(tx).error();
  r.netTx = *tx;
  return r;
}

}  // namespace tasks
