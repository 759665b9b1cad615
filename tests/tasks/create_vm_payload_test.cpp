// Which create_vm payloads are refused, and with what text.
#include "tasks/create_vm_payload.h"

#include <gtest/gtest.h>

namespace tasks {
namespace {

// Each payload must be refused with exactly this text. "ram" is multiplied by 1024 into KiB (512
// gives 524288 elsewhere). 2^53 × 1024 = 2^63 is one past the 64-bit maximum, while 2^53 − 1 gives
// 2^63 − 1024 and passes. The name is checked before cpu, and an array reads as an object with no
// keys.
TEST(CreateVMPayload, RefusedWithTheKeyNamed) {
  struct {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" must be a number)"},
      {R"({"cpu": "2", "cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" must be a number)"},
      {R"({"cpu": null, "cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" must be a number)"},
      {R"({"cpu": 1, "cpu_weight": true, "ram": 1})", R"(invalid payload: "cpu_weight" must be a number)"},
      {R"({"cpu": 1, "cpu_weight": 1})", R"(invalid payload: "ram" must be a number)"},
      {R"({"cpu": 1e19, "cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" does not fit a 64-bit integer)"},
      {R"({"cpu": 1, "cpu_weight": -1e19, "ram": 1})",
       R"(invalid payload: "cpu_weight" does not fit a 64-bit integer)"},
      {R"({"cpu": 1, "cpu_weight": 1, "ram": 9007199254740992})",
       R"(invalid payload: "ram" does not fit a 64-bit integer in KiB)"},
      {R"({"cpu": 1, "cpu_weight": 1, "ram": 1, "net_rx_limit": 4e18})",
       R"(invalid payload: "net_rx_limit" does not fit a 64-bit integer)"},
      {R"({"cpu": 1, "cpu_weight": 1, "ram": 1, "net_tx_limit": -1e30})",
       R"(invalid payload: "net_tx_limit" does not fit a 64-bit integer)"},
      // A machine needs a processor and memory: below 1 after truncation.
      {R"({"cpu": 0, "cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" must be at least 1)"},
      {R"({"cpu": 0.9, "cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" must be at least 1)"},
      {R"({"cpu": -2, "cpu_weight": 1, "ram": 1})", R"(invalid payload: "cpu" must be at least 1)"},
      {R"({"cpu": 1, "cpu_weight": 1, "ram": 0})", R"(invalid payload: "ram" must be at least 1)"},
      {R"({"cpu": 1, "cpu_weight": 1, "ram": -512})", R"(invalid payload: "ram" must be at least 1)"},
      // The name becomes a domain name, a seed path and meta-data.
      {R"({"name": "a/b", "cpu": 1, "cpu_weight": 1, "ram": 1})",
       R"(invalid payload: "name" must not contain control characters or "/")"},
      {R"({"name": "vm\nlocal-hostname: x", "cpu": 1, "cpu_weight": 1, "ram": 1})",
       R"(invalid payload: "name" must not contain control characters or "/")"},
      {R"({"name": "vm\u001b[2J", "cpu": 1, "cpu_weight": 1, "ram": 1})",
       R"(invalid payload: "name" must not contain control characters or "/")"},
      {R"({"name": "vm\u007f", "cpu": 1, "cpu_weight": 1, "ram": 1})",
       R"(invalid payload: "name" must not contain control characters or "/")"},
      {R"({"name": "vm\t1", "cpu": 1, "cpu_weight": 1, "ram": 1})",
       R"(invalid payload: "name" must not contain control characters or "/")"},
      // The first key in reading order is the one named.
      {R"({"ram": "x"})", R"(invalid payload: "cpu" must be a number)"},
      {R"({"name": "a/b", "cpu": 0})", R"(invalid payload: "name" must not contain control characters or "/")"},
      {"[1, 2]", R"(invalid payload: "cpu" must be a number)"},
  };
  for (const auto& c : cases) {
    // Each payload is parsed as JSON first; the result carries either the fields or an error.
    auto r = readCreateVMPayload(nlohmann::json::parse(c.payload));
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().text(), c.want) << c.payload;
  }
}

// Numbers are truncated toward zero: 2.9 gives 2, 1000.9 gives 1000, and 0.5 gives 0. A cpu_weight
// of 0 passes, because only cpu and ram must reach 1. Optional keys of the wrong type fall back to
// empty or 0 instead of failing: cpu_model 5, os_id 7 and net_tx_limit "5".
TEST(CreateVMPayload, ReadsEveryKey) {
  auto r = readCreateVMPayload(nlohmann::json::parse(R"({
      "name": "vm1", "cpu": 2.9, "cpu_model": 5, "cpu_weight": 0.5, "nested_virt": true,
      "ram": 9007199254740991.0, "disk_path": "/d", "iso_path": "/i", "os_id": 7,
      "net_interface": "br0", "ip": "10.0.0.15", "net_rx_limit": 1000.9, "net_tx_limit": "5"})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->name, "vm1");
  EXPECT_EQ(r->cpu, 2);
  EXPECT_EQ(r->cpuModel, "");
  EXPECT_EQ(r->cpuWeight, 0);
  EXPECT_TRUE(r->nested);
  // 2^53 − 1 is the largest RAM accepted: times 1024 it still fits in 64 bits.
  EXPECT_EQ(r->ram, 9007199254740991);
  EXPECT_EQ(r->diskPath, "/d");
  EXPECT_EQ(r->isoPath, "/i");
  EXPECT_EQ(r->osID, "");  // a number counts as no operating system
  EXPECT_EQ(r->netIf, "br0");
  EXPECT_EQ(r->ipAddr, "10.0.0.15");
  EXPECT_EQ(r->netRx, 1000);
  EXPECT_EQ(r->netTx, 0);
}

TEST(CreateVMPayload, OrdinaryNamesPass) {
  // Non-ASCII letters, a space, a leading dot and a colon all pass; only control characters and
  // "/" are refused.
  for (const char* name : {"vm1", "web-01.example", "Сервер_7", "a b", ".hidden", "x:y"}) {
    auto r = readCreateVMPayload({{"name", name}, {"cpu", 1}, {"cpu_weight", 1}, {"ram", 1}});
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_EQ(r->name, name);
  }
}

}  // namespace
}  // namespace tasks
