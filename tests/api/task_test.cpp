// POST /task through a real server: decoding rules, handler binding, the
// answer after queuing, the body bound.
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/router.h"
#include "http_test_support.h"

namespace {

using apitest::call;
using apitest::TestServer;
using nlohmann::json;

// One recorded handler call; create_vm records the task id and vm id 0, the VM handlers record the
// vm id and an empty task id.
struct Call {
  std::string handler;
  std::string taskID;
  uint64_t vmID = 0;
  json payload;
};

// Task handlers that record what they were called with; tasks run at once.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;  // guarded by mu
  int queued = 0;           // guarded by mu

  api::TaskHandlers handlers() {
    api::TaskHandlers h;
    // Builds a handler for one VM type that records its own name, so the five VM handlers share
    // one shape.
    auto vm = [this](std::string name) {
      return [this, name](uint64_t id, const tasks::Payload& p) {
        std::lock_guard lock(mu);
        calls.push_back({name, "", id, p});
        return tasks::Outcome{true, name + " done"};
      };
    };
    h.createVM = [this](const std::string& id, const tasks::Payload& p, const tasks::ResultPost&) {
      std::lock_guard lock(mu);
      calls.push_back({"create_vm", id, 0, p});
      return tasks::Outcome{true, "created"};
    };
    h.deleteVM = vm("delete_vm");
    h.rebootVM = vm("reboot_vm");
    h.snapshotVM = vm("snapshot_vm");
    h.rebootHardVM = vm("reboot_hard_vm");
    h.migrateVM = vm("migrate_vm");
    // Counts every enqueue, runs admit, then runs the task at once, so the call is already
    // recorded when the 202 reaches the client.
    h.enqueue = [this](queue::TaskFunc t, const queue::AdmitFunc& admit) {
      {
        std::lock_guard lock(mu);
        ++queued;
      }
      if (admit) admit();
      t();
      return true;
    };
    return h;
  }
  std::vector<Call> take() {
    std::lock_guard lock(mu);
    // Empties the list as it returns it, so each case sees only the calls its own request caused.
    return std::exchange(calls, {});
  }
};

// Answers are compared byte for byte against these exact bodies.
const std::string kQueued = R"({"status":"queued"})";
const std::string kBadJSON = R"({"error":"неверный JSON"})";
const std::string kBadType = R"({"error":"неподдерживаемый тип задачи"})";

TEST(TaskIntake, BindsEachTypeToItsHandler) {
  Recorder rec;
  TestServer ts(apitest::agentRouter(rec.handlers()));
  struct Case {
    std::string body;
    Call want;
  };
  // create_vm gets vm id 0 although the body sends 5, because it is bound to the task id; payload
  // numbers come back as doubles (cpu 2.0); the largest uint64 is taken exactly.
  const Case cases[] = {
      {R"({"task_id":"t-1","type":"create_vm","vm_id":5,"payload":{"name":"vm1","cpu":2}})",
       {"create_vm", "t-1", 0, json{{"name", "vm1"}, {"cpu", 2.0}}}},
      {R"({"type":"delete_vm","vm_id":1,"payload":{"name":"a"}})", {"delete_vm", "", 1, json{{"name", "a"}}}},
      {R"({"type":"reboot_vm","vm_id":42,"payload":{}})", {"reboot_vm", "", 42, json::object()}},
      {R"({"type":"snapshot_vm","vm_id":3})", {"snapshot_vm", "", 3, json::object()}},
      {R"({"type":"reboot_hard_vm","vm_id":18446744073709551615})",
       {"reboot_hard_vm", "", 18446744073709551615ull, json::object()}},
      {R"({"type":"migrate_vm","vm_id":0,"payload":{"target":"qemu+ssh://h/system"}})",
       {"migrate_vm", "", 0, json{{"target", "qemu+ssh://h/system"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(ts.port, "POST", "/task", c.body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, kQueued);
    auto calls = rec.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, c.want.handler);
    EXPECT_EQ(calls[0].taskID, c.want.taskID);
    EXPECT_EQ(calls[0].vmID, c.want.vmID);
    EXPECT_EQ(calls[0].payload, c.want.payload);
  }
}

TEST(TaskIntake, DecodingRules) {
  Recorder rec;
  TestServer ts(apitest::agentRouter(rec.handlers()));
  // Accepted bodies and what the handler sees.
  struct Accepted {
    std::string body;
    Call want;
  };
  // Leading white space is skipped and anything after the first value is ignored; keys match
  // regardless of case, the long s and Kelvin sign spellings included; the last of a repeated key
  // wins and null does not replace a text; 9007199254740993 rounds to the nearest double and
  // 1e-400 becomes 0.
  const Accepted accepted[] = {
      // White space before, anything after the first value.
      {" \t\r\n{\"type\":\"create_vm\",\"task_id\":\"a\"} trailing {[garbage",
       {"create_vm", "a", 0, json::object()}},
      {R"({"type":"reboot_vm"}{"type":"delete_vm"})", {"reboot_vm", "", 0, json::object()}},
      // Keys without regard to case; a later key wins; null leaves a text.
      {R"({"TYPE":"delete_vm","Vm_Id":7,"PAYLOAD":{"Name":"x"}})", {"delete_vm", "", 7, json{{"Name", "x"}}}},
      {R"({"type":"reboot_vm","TYPE":"migrate_vm"})", {"migrate_vm", "", 0, json::object()}},
      {R"({"type":"create_vm","type":null,"TASK_ID":"x","task_id":"y"})", {"create_vm", "y", 0, json::object()}},
      {"{\"type\":\"create_vm\",\"ta\xC5\xBFk_id\":\"long s\"}", {"create_vm", "long s", 0, json::object()}},
      {"{\"type\":\"create_vm\",\"tas\xE2\x84\xAA_id\":\"kelvin\"}", {"create_vm", "kelvin", 0, json::object()}},
      {R"({"type":"create_vm","task_id":"","unknown":[1,{"x":[]}],"vm_id":null})",
       {"create_vm", "", 0, json::object()}},
      // A second payload object adds to the first; null empties it.
      {R"({"type":"create_vm","payload":{"a":1,"b":1},"payload":{"b":2}})",
       {"create_vm", "", 0, json{{"a", 1.0}, {"b", 2.0}}}},
      {R"({"type":"create_vm","payload":{"a":1},"Payload":null})", {"create_vm", "", 0, json::object()}},
      // Payload values of every kind; numbers as doubles.
      {R"({"type":"create_vm","payload":{"n":3,"f":-0.5e1,"big":9007199254740993,"tiny":1e-400,)"
       R"("s":"\u00e9\n","t":true,"z":null,"a":[1,"x",{"k":[]}],"o":{"p":{"q":1}},"k":1,"k":2}})",
       {"create_vm", "", 0,
        json{{"n", 3.0},
             {"f", -5.0},
             {"big", 9007199254740992.0},
             {"tiny", 0.0},
             {"s", "é\n"},
             {"t", true},
             {"z", nullptr},
             {"a", json::array({1.0, "x", json{{"k", json::array()}}})},
             {"o", json{{"p", json{{"q", 1.0}}}}},
             {"k", 2.0}}}},
      // Invalid UTF-8 and lone surrogates become U+FFFD; pairs combine.
      {"{\"type\":\"create_vm\",\"task_id\":\"a\xFF" "b\xC3\",\"payload\":{\"s\":\"\\ud800x\",\"e\":\"\\ud83d\\ude00\","
       "\"r\":\"\\udc00\\ud800\\udc00\"}}",
       {"create_vm", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", 0,
        json{{"s", "\xEF\xBF\xBDx"}, {"e", "\xF0\x9F\x98\x80"}, {"r", "\xEF\xBF\xBD\xF0\x90\x80\x80"}}}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.body.substr(0, 200));
    auto r = call(ts.port, "POST", "/task", c.body);
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, kQueued);
    auto calls = rec.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, c.want.handler);
    EXPECT_EQ(calls[0].taskID, c.want.taskID);
    EXPECT_EQ(calls[0].vmID, c.want.vmID);
    EXPECT_EQ(calls[0].payload, c.want.payload);
    // json equality treats 3 and 3.0 as equal, so this separately checks that each top-level
    // payload number is stored as a float.
    for (const auto& [k, v] : calls[0].payload.items()) {
      if (v.is_number()) {
        EXPECT_TRUE(v.is_number_float()) << k;
      }
    }
  }

  // Rejected bodies.
  const std::pair<std::string, const std::string*> rejected[] = {
      {"", &kBadJSON},
      {" \r\n\t ", &kBadJSON},
      {"[]", &kBadJSON},
      {R"("create_vm")", &kBadJSON},
      {"42", &kBadJSON},
      {"true", &kBadJSON},
      {"nul", &kBadJSON},
      {"\xEF\xBB\xBF{}", &kBadJSON},
      {"{", &kBadJSON},
      {R"({"type":"create_vm")", &kBadJSON},
      {R"({"type":"create_vm",})", &kBadJSON},
      {R"({"type":create_vm})", &kBadJSON},
      {R"({'type':'create_vm'})", &kBadJSON},
      {"{\"type\":\"create\x01vm\"}", &kBadJSON},
      {R"({"type":"create_vm","x":"\q"})", &kBadJSON},
      {R"({"type":"create_vm","x":01})", &kBadJSON},
      {R"({"type":"create_vm","x":[1,]})", &kBadJSON},
      {R"({"type":"create_vm","x":.5})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":-1})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":-0})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":1.5})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":1.0})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":1e3})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":"7"})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":18446744073709551616})", &kBadJSON},
      {R"({"type":"create_vm","vm_id":true})", &kBadJSON},
      {R"({"vm_id":"7","type":"create_vm"})", &kBadJSON},
      {R"({"type":5})", &kBadJSON},
      {R"({"type":["create_vm"]})", &kBadJSON},
      {R"({"type":"create_vm","task_id":{}})", &kBadJSON},
      {R"({"type":"create_vm","payload":[]})", &kBadJSON},
      {R"({"type":"create_vm","payload":"x"})", &kBadJSON},
      {R"({"type":"create_vm","payload":{"n":1e400}})", &kBadJSON},
      {R"({"type":"create_vm","payload":{"n":-1e400}})", &kBadJSON},
      // Decodes, but the type is not one of the six.
      {"null", &kBadType},
      {" null trailing", &kBadType},
      {"nullx", &kBadType},
      {"{}", &kBadType},
      {"{}x", &kBadType},
      {R"({"type":"Create_vm"})", &kBadType},
      {R"({"type":" create_vm"})", &kBadType},
      {R"({"type":"create_vm "})", &kBadType},
      {R"({"type":"CREATE_VM","task_id":"t"})", &kBadType},
      {R"({"type":""})", &kBadType},
      {R"({"type":null,"vm_id":1})", &kBadType},
  };
  // kBadJSON covers bodies that do not decode and fields of the wrong kind: vm_id must be a plain
  // non-negative integer that fits in uint64, with no sign, fraction, exponent or quotes; payload
  // must be an object; numbers outside the double range are refused. kBadType covers bodies that
  // decode but whose type is not exactly one of the six names, a top-level null included.
  for (const auto& [body, want] : rejected) {
    SCOPED_TRACE(body.substr(0, 200));
    auto r = call(ts.port, "POST", "/task", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, *want);
  }
  std::lock_guard lock(rec.mu);
  // enqueue ran once per accepted body and never for a rejected one.
  EXPECT_EQ(rec.queued, static_cast<int>(std::size(accepted)));
}

// Nesting up to 10000 levels in all (the body's object counts as one) is
// read; the handler gets it without a copy.
TEST(TaskIntake, DeepPayloadUpToTheNestingLimit) {
  // Atomic because the handler runs on a server thread while the test reads the value.
  std::atomic<size_t> depth{0};
  api::TaskHandlers h;
  h.createVM = [&](const std::string&, const tasks::Payload& p, const tasks::ResultPost&) {
    size_t d = 0;  // arrays around the innermost value
    // Follows the first element down through non-empty arrays, counting one for each array passed.
    for (const json* v = &p["a"]; v->is_array() && !v->empty(); v = &(*v)[0]) ++d;
    depth = d;
    return tasks::Outcome{};
  };
  h.enqueue = [](queue::TaskFunc t, const queue::AdmitFunc&) {
    t();
    return true;
  };
  TestServer ts(apitest::agentRouter(h));
  auto nested = [](size_t arrays) {
    return R"({"type":"create_vm","payload":{"a":)" + std::string(arrays, '[') + "1" +
           std::string(arrays, ']') + "}}";
  };
  // Body object, payload object and 9998 arrays make 10000 levels, which is accepted; 9999 arrays
  // make 10001, which is refused as bad JSON.
  auto ok = call(ts.port, "POST", "/task", nested(9998));
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(depth.load(), 9998u);
  auto bad = call(ts.port, "POST", "/task", nested(9999));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, kBadJSON);
}

TEST(TaskIntake, AnswersOnlyAfterTheTaskIsQueued) {
  std::promise<void> room;
  // Shared so the enqueue lambda can wait on it by copy while the test keeps the promise.
  std::shared_future<void> roomReady = room.get_future().share();
  std::atomic<int> queued{0};
  api::TaskHandlers h;
  h.rebootVM = [](uint64_t, const tasks::Payload&) { return tasks::Outcome{}; };
  h.enqueue = [&](queue::TaskFunc, const queue::AdmitFunc&) {
    roomReady.wait();  // a full queue
    ++queued;
    return true;
  };
  TestServer ts(apitest::agentRouter(h));

  const int fd = apitest::connectTo(ts.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(apitest::sendAll(fd, apitest::request("POST", "/task", R"({"type":"reboot_vm"})")));
  // No answer while the enqueue waits, and other requests are served meanwhile.
  EXPECT_EQ(apitest::readAll(fd, 300), "");
  // A second connection is served while the first request's enqueue blocks.
  EXPECT_EQ(call(ts.port, "GET", "/ping").status, 200);
  EXPECT_EQ(queued.load(), 0);

  // Unblocking enqueue lets the task be queued, and only then does the 202 follow on the first
  // connection.
  room.set_value();
  auto r = apitest::parse(apitest::readAll(fd));
  ::close(fd);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, kQueued);
  EXPECT_EQ(queued.load(), 1);
}

TEST(TaskIntake, BodiesOver1MiBAre413AndNotQueued) {
  Recorder rec;
  TestServer ts(apitest::agentRouter(rec.handlers()));
  const size_t kMax = 1024 * 1024;
  ASSERT_EQ(api::kMaxTaskBody, kMax);
  auto is413 = [](const apitest::HttpResponse& r) {
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"error":"слишком большое тело запроса"})");
  };

  // Exactly 1 MiB is read and decoded (first value, trailing blanks).
  std::string body = R"({"type":"reboot_vm","payload":{"name":"vm1"}})";
  // Padded with spaces to exactly kMax bytes; the spaces follow the first value and are ignored,
  // so this body decodes.
  body.resize(kMax, ' ');
  auto ok = call(ts.port, "POST", "/task", body);
  EXPECT_EQ(ok.status, 202);

  // One byte more is refused.
  body.push_back(' ');
  // kMax + 1 bytes crosses the bound and gets 413 without reaching the queue.
  is413(call(ts.port, "POST", "/task", body));

  // A declared length over the bound is answered without waiting for the body.
  {
    const int fd = apitest::connectTo(ts.port);
    // The header declares 1 GiB but only a few body bytes follow; a 413 within readAll's 5000
    // limit shows the answer comes from the declared length alone.
    ASSERT_TRUE(apitest::sendAll(fd,
                                 "POST /task HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"
                                 R"({"type":"reboot_vm")"));
    is413(apitest::parse(apitest::readAll(fd, 5000)));
    ::close(fd);
  }

  // A chunked body (no declared length) past the bound is dropped as it
  // arrives and refused at its end.
  {
    const int fd = apitest::connectTo(ts.port);
    std::string req = "POST /task HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(1024 * 1024, ' ');
    // 0x14 is 20, the length of {"type":"reboot_vm"}; two 0x100000 chunks of 1 MiB each then push
    // the total past the bound.
    req += "14\r\n{\"type\":\"reboot_vm\"}\r\n";
    for (int i = 0; i < 2; ++i) req += "100000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    ASSERT_TRUE(apitest::sendAll(fd, req));
    is413(apitest::parse(apitest::readAll(fd, 5000)));
    ::close(fd);
  }
  auto calls = rec.take();
  // Only the body of exactly 1 MiB ran; the three oversized requests queued nothing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].payload, json({{"name", "vm1"}}));
}

// A small body cannot make a huge document: 100,000 JSON values are the most
// a body may hold, wherever they are (payload, ignored keys, the fields).
TEST(TaskIntake, MoreThan100000JsonValuesAreInvalidJson) {
  Recorder rec;
  TestServer ts(apitest::agentRouter(rec.handlers()));
  // The object, "type" and "payload" are 3 values; the list and its items
  // the rest.
  auto withItems = [](const char* key, size_t items, const char* item) {
    // Values: the object, the type text and the payload make 3, the list makes one more, and each
    // item one more, so items = 100000 - 4 reaches exactly 100000.
    std::string b = std::string(R"({"type":"reboot_vm","payload":{},")") + key + R"(":[)";
    for (size_t i = 0; i < items; ++i) b += i ? std::string(",") + item : std::string(item);
    return b + "]}";
  };
  struct Case {
    std::string name, body;
    int status;
  };
  const Case cases[] = {
      {"ignored key at the limit", withItems("junk", 100'000 - 4, "{}"), 202},
      {"ignored key past it", withItems("junk", 100'000 - 3, "{}"), 400},
      {"numbers past it", withItems("junk", 100'000, "0"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps each body under the size bound, so any 400 comes from the value count and not from the
    // body size.
    ASSERT_LE(c.body.size(), api::kMaxTaskBody);
    auto r = call(ts.port, "POST", "/task", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body, R"({"error":"неверный JSON"})");
    }
  }
  // The same inside the payload: at the limit the handler gets all of it.
  std::string inPayload = R"({"type":"reboot_vm","payload":{"list":[)";
  // The body object, the type text, the payload object and the list make 4, so 99996 empty arrays
  // bring the total to exactly 100000.
  for (size_t i = 0; i < 100'000 - 4; ++i) inPayload += i ? ",[]" : "[]";
  inPayload += "]}}";
  EXPECT_EQ(call(ts.port, "POST", "/task", inPayload).status, 202);
  // Adds one more item before the closing "]}}", giving 100001 values.
  inPayload.insert(inPayload.size() - 3, ",[]");
  EXPECT_EQ(call(ts.port, "POST", "/task", inPayload).status, 400);

  auto calls = rec.take();
  // Two bodies were accepted: the ignored-key case at the limit and this payload case, which is
  // calls[1].
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].payload["list"].size(), 100'000u - 4);
}

}  // namespace
