// Test support for the VM task handlers: libvirt's in-process test driver in
// place of "qemu:///system", domains to act on, and a trace of every
// connection and domain handle the handlers obtain and give back.
//
//   class DeleteVMTest : public vmtest::LibvirtTest {};
//   TEST_F(DeleteVMTest, ...) {
//     defineDomain("del-a", vmtest::State::kRunning);
//     auto lines = runTask(tasks::HandleDeleteVM, payload);   // the log messages
//     EXPECT_EQ(trace_, (Events{"open test:///default c1", "lookup c1 d1",
//                               "free d1", "close c1 -> 0"}));
//   }
//
// The trace comes from definitions of five libvirt entry points in the test
// binary itself: they take precedence over libvirt.so for the handlers linked
// into it, record the call and pass it on to libvirt. Include this header from
// exactly one source file per test binary.
#pragma once

#include <dlfcn.h>
#include <libvirt/libvirt.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "tasks/outcome.h"
#include "tasks/task_env.h"
#include "virt/hypervisor.h"

namespace vmtest {

using Events = std::vector<std::string>;

// What the handlers did with connections and domain handles, in order:
//   "open URI cN"       a connection opened (N counts from 1 after clear())
//   "lookup cN dM"      a domain handle obtained on connection N
//   "define cN dM"      a domain handle from a definition on connection N
//   "free dM"           that handle released
//   "close cN -> R"     connection N closed; R is libvirt's remaining
//                       reference count, 0 once every handle on it is gone
//   "migrate dM (DCONNURI, MIGURI, DXML, FLAGS, DNAME, BANDWIDTH)"
//                       the arguments of virDomainMigrateToURI2, NULL for a
//                       null pointer
//   "abort dM"          virDomainAbortJob on that handle (recorded by test
//                       binaries that stand in for it, through domainEvent())
//   anything else       what a test notes itself (note())
// Failed opens and lookups are not recorded: they leave nothing to give back,
// and neither is what the test does on connections of its own.
class Trace {
 public:
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    conns_.clear();
    doms_.clear();
    nextConn_ = nextDom_ = 1;
    recording_ = true;
  }
  Events events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events that start with `prefix`, without it.
  Events only(const std::string& prefix) const {
    Events out;
    for (const auto& e : events()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }
  // An event of the test's own (a log line, a post) in its place in the order.
  void note(std::string event) {
    std::lock_guard lock(mu_);
    if (recording_) events_.push_back(std::move(event));
  }
  // Stops recording, so a test's own checks afterwards stay out of the trace.
  void stop() {
    std::lock_guard lock(mu_);
    recording_ = false;
  }

  void opened(const char* uri, const void* conn) {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    std::string id = "c" + std::to_string(nextConn_++);
    conns_[conn] = id;
    events_.push_back("open " + std::string(uri ? uri : "NULL") + " " + id);
  }
  void closed(const void* conn, int remaining) {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;  // opened before clear(): the test's own
    events_.push_back("close " + it->second + " -> " + std::to_string(remaining));
    conns_.erase(it);
  }
  void gotDomain(const char* how, const void* conn, const void* dom) {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    std::string id = "d" + std::to_string(nextDom_++);
    doms_[dom] = id;
    events_.push_back(std::string(how) + " " + it->second + " " + id);
  }
  void migrated(const void* dom, const char* dconnuri, const char* miguri, const char* dxml,
                unsigned long flags, const char* dname, unsigned long bandwidth) {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    auto it = doms_.find(dom);
    if (it == doms_.end()) return;
    auto str = [](const char* s) { return s ? std::string(s) : std::string("NULL"); };
    events_.push_back("migrate " + it->second + " (" + str(dconnuri) + ", " + str(miguri) + ", " + str(dxml) +
                      ", " + std::to_string(flags) + ", " + str(dname) + ", " + std::to_string(bandwidth) + ")");
  }
  // "<what> dM" for a handle the handlers obtained.
  void domainEvent(const char* what, const void* dom) {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    auto it = doms_.find(dom);
    if (it == doms_.end()) return;
    events_.push_back(std::string(what) + " " + it->second);
  }
  void freed(const void* dom) {
    std::lock_guard lock(mu_);
    if (!recording_) return;
    auto it = doms_.find(dom);
    if (it == doms_.end()) return;
    events_.push_back("free " + it->second);
    doms_.erase(it);
  }

 private:
  mutable std::mutex mu_;
  Events events_;                           // guarded by mu_
  std::map<const void*, std::string> conns_;  // guarded by mu_
  std::map<const void*, std::string> doms_;   // guarded by mu_
  int nextConn_ = 1, nextDom_ = 1;          // guarded by mu_
  bool recording_ = false;                  // guarded by mu_
};

inline Trace& trace() {
  static Trace t;
  return t;
}

// What a migration does while it runs: when set, virDomainMigrateToURI2 calls
// it with the domain after recording the call and before passing it on to
// libvirt (whose test driver refuses every migration at once). A test makes a
// migration that lasts with it.
inline std::function<void(virDomainPtr)>& migrationInProgress() {
  static std::function<void(virDomainPtr)> f;
  return f;
}

// The one trace of a handler that opens, looks up and gives both back.
inline Events openLookupRelease() {
  return {"open test:///default c1", "lookup c1 d1", "free d1", "close c1 -> 0"};
}

enum class State { kShutOff, kRunning, kPaused, kTransientRunning };

// Every test binary runs against the shared "test:///default" driver. The
// suite keeps a connection of its own open throughout: the driver forgets
// its domains once its last connection closes.
class LibvirtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conn_ = virConnectOpen("test:///default");
    ASSERT_NE(conn_, nullptr);
  }
  static void TearDownTestSuite() {
    if (conn_) virConnectClose(conn_);
    conn_ = nullptr;
  }
  void TearDown() override { trace().stop(); }

  // What the handlers get: the test driver in place of "qemu:///system".
  static tasks::TaskEnv env() { return {.hypervisorURI = "test:///default"}; }

  // Runs a task handler with a fresh trace (kept in trace_) and its outcome
  // (kept in outcome_), and returns its log messages. The outcome's message
  // is always the handler's last line.
  template <class Handler>
  std::vector<std::string> runTask(Handler handler, const nlohmann::json& payload, uint64_t vmID = 0) {
    return runTaskIn(env(), handler, payload, vmID);
  }
  // The same with an environment of the test's own.
  template <class Handler>
  std::vector<std::string> runTaskIn(const tasks::TaskEnv& taskEnv, Handler handler, const nlohmann::json& payload,
                                     uint64_t vmID = 0) {
    testsupport::LogCapture log;
    trace().clear();
    outcome_ = handler(taskEnv, vmID, payload);
    trace_ = trace().events();
    trace().stop();
    std::vector<std::string> lines = log.messages();
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_EQ(outcome_.message, lines.back());
    }
    return lines;
  }

  Events trace_;
  tasks::Outcome outcome_{};  // what the last runTask's handler said

  static std::string domainXML(const std::string& name) {
    return "<domain type='test'><name>" + name +
           "</name><memory>65536</memory><os><type>hvm</type></os></domain>";
  }

  // A domain named `name` in the given state.
  static void defineDomain(const std::string& name, State state) {
    const std::string xml = domainXML(name);
    virDomainPtr dom = nullptr;
    if (state == State::kTransientRunning) {
      dom = virDomainCreateXML(conn_, xml.c_str(), 0);
    } else {
      dom = virDomainDefineXML(conn_, xml.c_str());
      if (dom && state != State::kShutOff) {
        EXPECT_EQ(virDomainCreate(dom), 0);
      }
    }
    ASSERT_NE(dom, nullptr) << name;
    if (state == State::kPaused) {
      EXPECT_EQ(virDomainSuspend(dom), 0);
    }
    virDomainFree(dom);
  }

  static bool domainExists(const std::string& name) {
    virDomainPtr dom = virDomainLookupByName(conn_, name.c_str());
    if (!dom) return false;
    virDomainFree(dom);
    return true;
  }

  // virDomainState of `name`, or -1 when there is no such domain.
  static int domainState(const std::string& name) {
    virDomainPtr dom = virDomainLookupByName(conn_, name.c_str());
    if (!dom) return -1;
    int state = -1, reason = 0;
    EXPECT_EQ(virDomainGetState(dom, &state, &reason, 0), 0);
    virDomainFree(dom);
    return state;
  }

  static int snapshotCount(const std::string& name) {
    virDomainPtr dom = virDomainLookupByName(conn_, name.c_str());
    if (!dom) return -1;
    int n = virDomainSnapshotNum(dom, 0);
    virDomainFree(dom);
    return n;
  }

  static bool hasSnapshot(const std::string& name, const std::string& snapshot) {
    virDomainPtr dom = virDomainLookupByName(conn_, name.c_str());
    if (!dom) return false;
    virDomainSnapshotPtr snap = virDomainSnapshotLookupByName(dom, snapshot.c_str(), 0);
    if (snap) virDomainSnapshotFree(snap);
    virDomainFree(dom);
    return snap != nullptr;
  }

  static inline virConnectPtr conn_ = nullptr;
};

}  // namespace vmtest

// The recording entry points. Each forwards to libvirt's own.
namespace vmtest::detail {
template <class Fn>
Fn real(const char* symbol) {
  void* f = dlsym(RTLD_NEXT, symbol);
  if (!f) abort();
  return reinterpret_cast<Fn>(f);
}
}  // namespace vmtest::detail

extern "C" virConnectPtr virConnectOpen(const char* name) {
  static auto fn = vmtest::detail::real<virConnectPtr (*)(const char*)>("virConnectOpen");
  virConnectPtr conn = fn(name);
  if (conn) vmtest::trace().opened(name, conn);
  return conn;
}

extern "C" int virConnectClose(virConnectPtr conn) {
  static auto fn = vmtest::detail::real<int (*)(virConnectPtr)>("virConnectClose");
  int remaining = fn(conn);
  vmtest::trace().closed(conn, remaining);
  return remaining;
}

extern "C" virDomainPtr virDomainLookupByName(virConnectPtr conn, const char* name) {
  static auto fn = vmtest::detail::real<virDomainPtr (*)(virConnectPtr, const char*)>("virDomainLookupByName");
  virDomainPtr dom = fn(conn, name);
  if (dom) vmtest::trace().gotDomain("lookup", conn, dom);
  return dom;
}

extern "C" virDomainPtr virDomainDefineXML(virConnectPtr conn, const char* xml) {
  static auto fn = vmtest::detail::real<virDomainPtr (*)(virConnectPtr, const char*)>("virDomainDefineXML");
  virDomainPtr dom = fn(conn, xml);
  if (dom) vmtest::trace().gotDomain("define", conn, dom);
  return dom;
}

extern "C" int virDomainFree(virDomainPtr dom) {
  static auto fn = vmtest::detail::real<int (*)(virDomainPtr)>("virDomainFree");
  vmtest::trace().freed(dom);
  return fn(dom);
}

extern "C" int virDomainMigrateToURI2(virDomainPtr dom, const char* dconnuri, const char* miguri,
                                      const char* dxml, unsigned long flags, const char* dname,
                                      unsigned long bandwidth) {
  static auto fn = vmtest::detail::real<int (*)(virDomainPtr, const char*, const char*, const char*,
                                                unsigned long, const char*, unsigned long)>(
      "virDomainMigrateToURI2");
  vmtest::trace().migrated(dom, dconnuri, miguri, dxml, flags, dname, bandwidth);
  if (const auto& inProgress = vmtest::migrationInProgress()) inProgress(dom);
  return fn(dom, dconnuri, miguri, dxml, flags, dname, bandwidth);
}
