// The payload as the log shows it.
#include "tasks/payload.h"

#include <gtest/gtest.h>

namespace {

TEST(PayloadText, LikeGoMaps) {
  auto p = nlohmann::json::parse(
      R"({"ram":2048.0,"name":"vm1","cpu":2.0,"big":1000000.0,"flag":true,"none":null,
          "list":[1.0,"a",[2.0]],"obj":{"b":1.5,"a":"x"}})");
  // Keys come out sorted, whole-valued doubles lose their fraction, 1000000 prints as 1e+06, null
  // as <nil>, and nested objects as map[...].
  EXPECT_EQ("payload=" + tasks::payloadText(p),
            "payload=map[big:1e+06 cpu:2 flag:true list:[1 a [2]] name:vm1 none:<nil> "
            "obj:map[a:x b:1.5] ram:2048]");
  EXPECT_EQ(tasks::payloadText(nlohmann::json::object()), "map[]");
}

}  // namespace
