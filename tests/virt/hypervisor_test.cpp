// The hypervisor layer against libvirt's in-process test driver.
//
// Every connection to "test:///default" within one process shares one driver
// state, which starts with a running domain named "test". Tests that change
// state work on domains of their own names and remove them again.
#include "virt/hypervisor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace virt {
namespace {

// Tests that need the raw Result of open use this directly, without openTest's fallback.
constexpr std::string_view kTestURI = "test:///default";
// Fails to connect on any host, daemon or not.
constexpr std::string_view kDeadSocketURI = "qemu:///system?socket=/nonexistent/sock";

// On failure this records a non-fatal failure and returns an empty connection, so the test goes on
// and its calls fail with VIR_ERR_INVALID_CONN instead of crashing.
HypervisorConnection openTest() {
  auto conn = HypervisorConnection::open(kTestURI);
  if (!conn) ADD_FAILURE() << conn.error().text();
  return conn ? std::move(conn).value() : HypervisorConnection();
}

// A minimal definition: the test driver type, the name, 1024 of memory in KiB (libvirt's default
// unit) and an hvm OS type.
std::string domainXML(const std::string& name) {
  return "<domain type='test'><name>" + name +
         "</name><memory>1024</memory><os><type>hvm</type></os></domain>";
}

// Like openTest, a failed define is recorded and an empty DomainHandle comes back, whose
// operations then fail with VIR_ERR_INVALID_DOMAIN.
DomainHandle define(HypervisorConnection& conn, const std::string& name) {
  auto dom = conn.defineXML(domainXML(name));
  if (!dom) ADD_FAILURE() << dom.error().text();
  return dom ? std::move(dom).value() : DomainHandle();
}

// The job statistics that virDomainGetJobStats hands over for "vm-job"
// while set.
std::function<void(int*, virTypedParameterPtr*, int*)>& scriptedJob() {
  // A function-local static is built on first use, so the interposed virDomainGetJobStats can
  // reach it at any time. It starts empty, which sends every call on to libvirt.
  static std::function<void(int*, virTypedParameterPtr*, int*)> f;
  return f;
}

// Whatever the process writes to file descriptor 2 while it lives.
class StderrCapture {
 public:
  // Flushing stderr before dup2 sends text buffered earlier to the real stream, and saved_ keeps a
  // duplicate of the original descriptor 2 for restore.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
    std::fflush(stderr);
    dup2(fileno(file_), 2);
  }
  // restore does nothing if text() already ran, so the descriptor is put back exactly once.
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // A copy would restore and close the saved descriptor twice and fclose the same file twice.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restoring first ends the capture, so later output, including gtest's messages, reaches the
  // real stderr. The file offset is shared with descriptor 2 and sits at the end, hence the
  // rewind.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  // Flushing before dup2 pushes text still held in stdio into the capture file; setting saved_ to
  // -1 marks the descriptor as restored.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// The message is copied between the quotes unchanged: quotes, newlines, backslashes and percent
// signs get no escaping, and an empty message gives ''.
TEST(HypervisorErrorTest, TextHoldsTheMessageByteForByte) {
  struct Case {
    HypervisorError err;
    std::string want;
  };
  // Each HypervisorError is built from code, domain and message, in that order.
  const std::vector<Case> cases = {
      {{38, 7, "Failed to connect socket to '/x': No such file or directory"},
       "virError(Code=38, Domain=7, Message='Failed to connect socket to '/x': No such file or "
       "directory')"},
      {{0, 0, ""}, "virError(Code=0, Domain=0, Message='')"},
      {{-1, -20, "two\nlines \"q\" \\n 100%s"},
       "virError(Code=-1, Domain=-20, Message='two\nlines \"q\" \\n 100%s')"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.text(), c.want);
}

TEST(HypervisorConnectionTest, OpenWithoutDaemonFailsSilently) {
  std::vector<std::string> uris = {std::string(kDeadSocketURI)};
  // The plain local URI fails only while no daemon listens here.
  const bool daemonSocket = std::filesystem::exists("/var/run/libvirt/libvirt-sock") ||
                            std::filesystem::exists("/var/run/libvirt/virtqemud-sock");
  // With a daemon socket present the local URI would connect, so it is tried only when neither
  // socket file exists.
  if (!daemonSocket) uris.emplace_back(kLocalURI);
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    // The capture starts before open, so anything libvirt prints while failing is caught.
    StderrCapture stderrCapture;
    auto conn = HypervisorConnection::open(uri);
    // text() is read before the assertions, so their failure output is not swallowed by the
    // capture.
    const std::string printed = stderrCapture.text();
    ASSERT_FALSE(conn);
    // VIR_ERR_SYSTEM_ERROR and VIR_FROM_RPC are the 38 and 7 that the prefix check below expects.
    EXPECT_EQ(conn.error().code, VIR_ERR_SYSTEM_ERROR);
    EXPECT_EQ(conn.error().domain, VIR_FROM_RPC);
    const std::string text = conn.error().text();
    EXPECT_EQ(text.rfind("virError(Code=38, Domain=7, Message='Failed to connect socket to '", 0),
              0u)
        << text;
    // The text must end with the closing quote and parenthesis right after libvirt's message.
    EXPECT_EQ(text.substr(text.size() - 2), "')");
    EXPECT_EQ(printed, "");
  }
}

TEST(HypervisorConnectionTest, EmptyURIMeansLibvirtsDefault) {
  // The variable is set only for this call and unset before any assertion, so a failure cannot
  // leave it behind for later tests.
  ASSERT_EQ(setenv("LIBVIRT_DEFAULT_URI", "test:///default", 1), 0);
  auto conn = HypervisorConnection::open("");
  unsetenv("LIBVIRT_DEFAULT_URI");
  ASSERT_TRUE(conn) << conn.error().text();
  // Only the test driver starts with a domain named "test", so finding it shows which driver the
  // empty URI reached.
  EXPECT_TRUE(conn->lookupByName("test"));
  // The looked-up handle was a temporary and is already released, so close reports no remaining
  // references.
  EXPECT_EQ(conn->close(), 0);
}

// Names and documents go to libvirt as strings, the empty ones as "", never
// as NULL: libvirt answers NULL with an invalid-argument error instead.
TEST(HypervisorConnectionTest, RefusalsComeBackAsErrors) {
  auto conn = openTest();
  struct Case {
    const char* what;
    std::function<Result<DomainHandle>()> call;
    int code;
    int domain;
    std::string message;  // the start of libvirt's message
  };
  const std::vector<Case> cases = {
      {"unknown name", [&] { return conn.lookupByName("no-such-vm"); }, VIR_ERR_NO_DOMAIN,
       VIR_FROM_TEST, "Domain not found"},
      {"empty name", [&] { return conn.lookupByName(""); }, VIR_ERR_NO_DOMAIN, VIR_FROM_TEST,
       "Domain not found"},
      {"bad XML", [&] { return conn.defineXML("<domain"); }, VIR_ERR_XML_DETAIL, VIR_FROM_DOMAIN,
       "(domain_definition):1: Couldn't find end of Start Tag domain line 1\n<domain\n"},
      {"empty XML", [&] { return conn.defineXML(""); }, VIR_ERR_XML_DETAIL, VIR_FROM_DOMAIN,
       "(domain_definition):1: Document is empty\n"},
      {"XML without a name",
       [&] { return conn.defineXML("<domain type='test'><memory>1024</memory></domain>"); },
       VIR_ERR_NO_NAME, VIR_FROM_DOMAIN, "missing name information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dom = c.call();
    ASSERT_FALSE(dom);
    EXPECT_EQ(dom.error().code, c.code);
    EXPECT_EQ(dom.error().domain, c.domain);
    // rfind(prefix, 0) returns 0 only when the message begins with the expected text.
    EXPECT_EQ(dom.error().message.rfind(c.message, 0), 0u) << dom.error().message;
  }
  // 42 and 12 are VIR_ERR_NO_DOMAIN and VIR_FROM_TEST, as in the empty-name case above, and text()
  // adds nothing after the message.
  EXPECT_EQ(conn.lookupByName("").error().text(),
            "virError(Code=42, Domain=12, Message='Domain not found')");
}

TEST(DomainHandleTest, LifecycleOfADefinedDomain) {
  auto conn = openTest();
  {
    // The handle lives until the end of this block, so it is released before the lookup after the
    // block checks that the domain is gone.
    auto dom = define(conn, "vm-lifecycle");
    // A freshly defined domain is not started; stateOrZero suits checks where an error may simply
    // read as state 0.
    EXPECT_EQ(dom.stateOrZero().state, VIR_DOMAIN_SHUTOFF);

    auto xml = dom.getXMLDesc();
    ASSERT_TRUE(xml) << xml.error().text();
    EXPECT_NE(xml->find("<name>vm-lifecycle</name>"), std::string::npos) << *xml;

    // Rebooting a shut-off domain is refused as an invalid operation, not as missing support.
    const Status rebootOff = dom.reboot();
    ASSERT_FALSE(rebootOff);
    EXPECT_EQ(rebootOff.error().code, VIR_ERR_OPERATION_INVALID);

    ASSERT_TRUE(dom.create());
    auto state = dom.getState();
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->state, VIR_DOMAIN_RUNNING);
    // The test driver reports boot as the reason for a domain started by create.
    EXPECT_EQ(state->reason, VIR_DOMAIN_RUNNING_BOOTED);

    // A second start fails with an internal error (code 1) from the test driver (domain 12), and
    // the full text keeps the driver's quotes around the name.
    const Status again = dom.create();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "virError(Code=1, Domain=12, Message='internal error: Domain 'vm-lifecycle' is "
              "already running')");

    // A reboot leaves the domain running; destroy then shuts it off at once.
    EXPECT_TRUE(dom.reboot());
    EXPECT_EQ(dom.stateOrZero().state, VIR_DOMAIN_RUNNING);
    ASSERT_TRUE(dom.destroy());
    EXPECT_EQ(dom.stateOrZero().state, VIR_DOMAIN_SHUTOFF);
    ASSERT_TRUE(dom.undefine());
  }
  // The domain is gone from the shared driver state, so later tests see no trace of it.
  EXPECT_EQ(conn.lookupByName("vm-lifecycle").error().code, VIR_ERR_NO_DOMAIN);
  EXPECT_EQ(conn.close(), 0);
}

TEST(DomainHandleTest, StateOfAVanishedDomainIsZero) {
  auto conn = openTest();
  // Two handles now refer to one domain; undefining through the second leaves dom pointing at a
  // domain the driver no longer knows.
  auto dom = define(conn, "vm-vanished");
  {
    auto other = conn.lookupByName("vm-vanished");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->undefine());
  }
  auto state = dom.getState();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, VIR_ERR_NO_DOMAIN);
  // Where getState fails, stateOrZero gives state and reason both 0 instead of an error.
  const DomainState zero = dom.stateOrZero();
  EXPECT_EQ(zero.state, 0);
  EXPECT_EQ(zero.reason, 0);
}

// A shut-off domain that has a snapshot can still be undefined through DomainHandle::undefine.
TEST(DomainHandleTest, UndefineRemovesAShutOffDomainWithSnapshots) {
  auto conn = openTest();
  {
    auto dom = define(conn, "vm-snap");
    ASSERT_TRUE(dom.snapshotCreateXML("<domainsnapshot><name>s1</name></domainsnapshot>"));
    ASSERT_EQ(dom.stateOrZero().state, VIR_DOMAIN_SHUTOFF);
    const Status st = dom.undefine();
    EXPECT_TRUE(st) << st.error().text();
  }
  EXPECT_EQ(conn.lookupByName("vm-snap").error().code, VIR_ERR_NO_DOMAIN);
  EXPECT_EQ(conn.close(), 0);
}

TEST(DomainHandleTest, SnapshotRefusals) {
  auto conn = openTest();
  auto dom = define(conn, "vm-snap-refused");
  const std::string snap = "<domainsnapshot><name>s1</name></domainsnapshot>";
  ASSERT_TRUE(dom.snapshotCreateXML(snap));
  struct Case {
    std::string xml;
    int code;
    std::string message;  // the start of libvirt's message
  };
  // The duplicate fails because s1 was already made above; the other two are errors from the
  // snapshot XML parser.
  const std::vector<Case> cases = {
      {snap, VIR_ERR_OPERATION_FAILED, "operation failed: domain moment s1 already exists"},
      {"<x", VIR_ERR_XML_DETAIL, "(domain_snapshot):1: Couldn't find end of Start Tag x"},
      // Passed as "", not NULL.
      {"", VIR_ERR_XML_DETAIL, "(domain_snapshot):1: Document is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    const Status st = dom.snapshotCreateXML(c.xml);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, c.code);
    EXPECT_EQ(st.error().message.rfind(c.message, 0), 0u) << st.error().message;
  }
  // Undefining at the end keeps "vm-snap-refused" out of the shared driver state.
  ASSERT_TRUE(dom.undefine());
}

TEST(DomainHandleTest, MaxMemoryIsTheDefinedMemoryInKiB) {
  auto conn = openTest();
  auto dom = define(conn, "vm-memory");  // <memory>1024</memory>
  auto kib = dom.maxMemoryKiB();
  ASSERT_TRUE(kib) << kib.error().text();
  // This is the <memory>1024</memory> of domainXML, read as KiB.
  EXPECT_EQ(*kib, 1024u);
  ASSERT_TRUE(dom.undefine());
}

// The test driver keeps no jobs: its refusals come back as errors. The
// figures of a real job are read from a list that this binary hands over in
// libvirt's place for the domain "vm-job" (see virDomainGetJobStats below).
TEST(DomainHandleTest, JobStatisticsAndAbort) {
  // "test" is the driver's own running domain, so both refusals come from the test driver itself.
  auto conn = openTest();
  auto dom = conn.lookupByName("test");
  ASSERT_TRUE(dom);
  auto refused = dom->getJobStats();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, VIR_ERR_NO_SUPPORT);
  const Status abort = dom->abortJob();
  ASSERT_FALSE(abort);
  EXPECT_EQ(abort.error().code, VIR_ERR_NO_SUPPORT);
  // Its own error, not the one left over from the statistics.
  EXPECT_NE(abort.error().text().find("virDomainAbortJob"), std::string::npos) << abort.error().text();

  // ullongs and ints are added to the typed-parameter list with their own types; total and
  // remaining are what getJobStats must report, with nullopt where the figure is absent.
  struct Case {
    const char* what;
    int type;
    std::vector<std::pair<const char*, unsigned long long>> ullongs;
    std::vector<std::pair<const char*, int>> ints;
    std::optional<uint64_t> total, remaining;
  };
  // A figure of 0 still counts as present. A field added as int instead of unsigned long long is
  // not picked up, so remaining stays nullopt in the last case.
  const Case cases[] = {
      {"no job", VIR_DOMAIN_JOB_NONE, {}, {}, std::nullopt, std::nullopt},
      {"a migration under way", VIR_DOMAIN_JOB_UNBOUNDED,
       {{VIR_DOMAIN_JOB_TIME_ELAPSED, 1500}, {VIR_DOMAIN_JOB_DATA_TOTAL, 139272192},
        {VIR_DOMAIN_JOB_DATA_REMAINING, 7168000}},
       {}, 139272192, 7168000},
      {"a migration still setting up", VIR_DOMAIN_JOB_UNBOUNDED, {{VIR_DOMAIN_JOB_TIME_ELAPSED, 20}}, {},
       std::nullopt, std::nullopt},
      {"nothing left", VIR_DOMAIN_JOB_UNBOUNDED, {{VIR_DOMAIN_JOB_DATA_TOTAL, 4096}, {VIR_DOMAIN_JOB_DATA_REMAINING, 0}},
       {}, 4096, 0},
      {"a figure of another type is no figure", VIR_DOMAIN_JOB_UNBOUNDED, {{VIR_DOMAIN_JOB_DATA_TOTAL, 4096}},
       {{VIR_DOMAIN_JOB_DATA_REMAINING, 5}}, 4096, std::nullopt},
  };
  // The interposer below answers only for this name, so a domain of that name must exist.
  DomainHandle job = define(conn, "vm-job");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda holds c by reference, which is valid only during this iteration; the next
    // iteration replaces the lambda, and it is cleared after the loop.
    scriptedJob() = [&c](int* type, virTypedParameterPtr* params, int* nparams) {
      *type = c.type;
      // max is the list's allocated capacity for virTypedParamsAdd*, and it starts at 0 to match
      // the null list and zero count that the interposer sets.
      int max = 0;
      for (const auto& [field, v] : c.ullongs) EXPECT_EQ(virTypedParamsAddULLong(params, nparams, &max, field, v), 0);
      for (const auto& [field, v] : c.ints) EXPECT_EQ(virTypedParamsAddInt(params, nparams, &max, field, v), 0);
    };
    auto stats = job.getJobStats();
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(stats->type, c.type);
    EXPECT_EQ(stats->dataTotal, c.total);
    EXPECT_EQ(stats->dataRemaining, c.remaining);
  }
  // Clearing the script drops the reference to the last case and sends every later call to
  // libvirt.
  scriptedJob() = nullptr;
  ASSERT_TRUE(job.undefine());
}

// The test driver migrates nothing. Its refusal names peer-to-peer
// migration, the mode the flags ask for; without VIR_MIGRATE_PEER2PEER
// libvirt would complain about direct migration instead.
TEST(DomainHandleTest, MigrationRefusalIsAnError) {
  auto conn = openTest();
  auto dom = conn.lookupByName("test");
  ASSERT_TRUE(dom);
  struct Case {
    std::string dconnuri, miguri, dxml, dname;
  };
  const std::vector<Case> cases = {
      {"qemu+ssh://dest.example/system", "", "", ""},
      {"", "", "", ""},
      {"qemu+ssh://dest.example/system", "tcp://dest.example", "<domain/>", "renamed"},
  };
  // Empty, full and partial arguments all fail with the same text, so the refusal does not depend
  // on the URIs, the XML or the new name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dconnuri);
    const Status st = dom->migrateToURI2(c.dconnuri, c.miguri, c.dxml, c.dname);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "virError(Code=74, Domain=20, Message='argument unsupported: p2p migration is not "
              "supported by the source host')");
  }
  // The failed migrations leave the domain running.
  EXPECT_EQ(dom->stateOrZero().state, VIR_DOMAIN_RUNNING);
}

TEST(DomainHandleTest, EmptyOwnersFailWithInvalidPointerErrors) {
  // A default-constructed handle owns nothing, and every operation below must fail with
  // VIR_ERR_INVALID_DOMAIN instead of crashing.
  DomainHandle dom;
  EXPECT_FALSE(dom.valid());
  const std::vector<std::pair<const char*, std::function<Status()>>> ops = {
      {"create", [&] { return dom.create(); }},
      {"destroy", [&] { return dom.destroy(); }},
      {"reboot", [&] { return dom.reboot(); }},
      {"undefine", [&] { return dom.undefine(); }},
      {"migrate", [&] { return dom.migrateToURI2("test:///default"); }},
      {"snapshot", [&] { return dom.snapshotCreateXML("<domainsnapshot/>"); }},
      {"abort job", [&] { return dom.abortJob(); }},
  };
  for (const auto& [what, op] : ops) {
    SCOPED_TRACE(what);
    const Status st = op();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, VIR_ERR_INVALID_DOMAIN);
  }
  EXPECT_EQ(dom.getXMLDesc().error().code, VIR_ERR_INVALID_DOMAIN);
  // stateOrZero has no error to report, so an empty handle reads as state 0.
  EXPECT_EQ(dom.stateOrZero().state, 0);
  EXPECT_EQ(dom.maxMemoryKiB().error().code, VIR_ERR_INVALID_DOMAIN);
  EXPECT_EQ(dom.getJobStats().error().code, VIR_ERR_INVALID_DOMAIN);

  // An empty connection fails lookups and defines with VIR_ERR_INVALID_CONN, and closing it
  // returns 0.
  HypervisorConnection conn;
  EXPECT_FALSE(conn.valid());
  EXPECT_EQ(conn.lookupByName("test").error().code, VIR_ERR_INVALID_CONN);
  EXPECT_EQ(conn.defineXML(domainXML("x")).error().code, VIR_ERR_INVALID_CONN);
  EXPECT_EQ(conn.close(), 0);
}

// After each path, whatever it did or failed to do, the connection's close
// drops libvirt's last reference: no domain or snapshot handle outlived it.
TEST(OwnershipTest, EveryPathLeavesNothingOpen) {
  // Each path runs on a fresh connection, and a close result of 0 afterwards shows that every
  // handle the path made was released.
  const std::vector<std::pair<const char*, std::function<void(HypervisorConnection&)>>> paths = {
      {"lookup, state, XML",
       [](HypervisorConnection& c) {
         auto dom = c.lookupByName("test");
         // An ASSERT inside a lambda returns only from the lambda, so the loop still closes the
         // connection.
         ASSERT_TRUE(dom);
         EXPECT_EQ(dom->stateOrZero().state, VIR_DOMAIN_RUNNING);
         EXPECT_TRUE(dom->getXMLDesc());
       }},
      {"lookup fails", [](HypervisorConnection& c) { EXPECT_FALSE(c.lookupByName("nope")); }},
      {"define fails", [](HypervisorConnection& c) { EXPECT_FALSE(c.defineXML("<domain")); }},
      {"define, start, reboot, destroy, undefine",
       [](HypervisorConnection& c) {
         auto dom = define(c, "vm-own-1");
         EXPECT_TRUE(dom.create());
         EXPECT_TRUE(dom.reboot());
         EXPECT_TRUE(dom.destroy());
         EXPECT_TRUE(dom.undefine());
       }},
      {"snapshot made and refused, undefine",
       [](HypervisorConnection& c) {
         auto dom = define(c, "vm-own-2");
         EXPECT_TRUE(dom.snapshotCreateXML("<domainsnapshot><name>a</name></domainsnapshot>"));
         EXPECT_FALSE(dom.snapshotCreateXML("<domainsnapshot><name>a</name></domainsnapshot>"));
         EXPECT_TRUE(dom.undefine());
       }},
      {"migration refused",
       [](HypervisorConnection& c) {
         auto dom = c.lookupByName("test");
         ASSERT_TRUE(dom);
         EXPECT_FALSE(dom->migrateToURI2("test:///default"));
       }},
      {"handles moved, assigned over and released twice",
       [](HypervisorConnection& c) {
         auto first = c.lookupByName("test");
         auto second = c.lookupByName("test");
         ASSERT_TRUE(first && second);
         // Moving out leaves *first empty, while first-> still reaches the moved-from handle.
         DomainHandle a = std::move(*first);
         EXPECT_FALSE(first->valid());
         a = std::move(*second);  // frees what `a` held
         DomainHandle& same = a;
         a = std::move(same);  // self-move keeps the handle
         EXPECT_TRUE(a.valid());
         // A second release on an empty handle does nothing.
         a.release();
         a.release();
         EXPECT_FALSE(a.valid());
       }},
  };
  for (const auto& [what, path] : paths) {
    SCOPED_TRACE(what);
    auto conn = openTest();
    path(conn);
    // close returns libvirt's remaining reference count, and afterwards the connection is empty.
    EXPECT_EQ(conn.close(), 0);
    EXPECT_FALSE(conn.valid());
    EXPECT_EQ(conn.close(), 0);  // nothing left to close
  }
}

TEST(OwnershipTest, LiveDomainHandleKeepsTheConnection) {
  auto conn = openTest();
  auto dom = conn.lookupByName("test");
  ASSERT_TRUE(dom);
  EXPECT_EQ(conn.close(), 1);  // the handle still holds libvirt's connection
  dom->release();              // and lets it go with its last reference
}

TEST(OwnershipTest, MovedFromConnectionIsEmpty) {
  auto opened = HypervisorConnection::open(kTestURI);
  ASSERT_TRUE(opened);
  // Move construction leaves *opened empty: its close returns 0 and its lookups fail with
  // VIR_ERR_INVALID_CONN.
  HypervisorConnection conn = std::move(*opened);
  EXPECT_FALSE(opened->valid());
  EXPECT_EQ(opened->close(), 0);
  EXPECT_EQ(opened->lookupByName("test").error().code, VIR_ERR_INVALID_CONN);

  HypervisorConnection other = openTest();
  other = std::move(conn);  // closes what `other` held
  EXPECT_FALSE(conn.valid());
  // other now holds the connection moved out of conn.
  EXPECT_TRUE(other.lookupByName("test"));
  EXPECT_EQ(other.close(), 0);
}

// libvirt keeps its last error per thread: each worker sees its own failure.
TEST(ConcurrencyTest, ErrorsStayWithTheirThread) {
  // Each worker opens its own connection and fails 200 times in one way, counting any result that
  // is not its own error code.
  auto work = [](bool lookup, int* mismatches) {
    auto conn = openTest();
    for (int i = 0; i < 200; ++i) {
      auto dom = lookup ? conn.lookupByName("no-such-vm") : conn.defineXML("<domain");
      if (dom || dom.error().code != (lookup ? VIR_ERR_NO_DOMAIN : VIR_ERR_XML_DETAIL)) {
        ++*mismatches;
      }
    }
  };
  // There is one counter per thread and each is written only by its own worker, so no counter is
  // shared.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  // t % 2 == 0 makes threads 0 and 2 look up a missing name while threads 1 and 3 define broken
  // XML, so both kinds of error are raised at once.
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t % 2 == 0, &mismatches[t]);
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace virt

// libvirt's job statistics, or the scripted ones for "vm-job".
extern "C" int virDomainGetJobStats(virDomainPtr dom, int* type, virTypedParameterPtr* params, int* nparams,
                                    unsigned int flags) {
  // Defined in the executable, this extern "C" function takes the place of libvirt's for calls
  // resolved by the dynamic linker. The && means the domain name is looked up only while a script
  // is set.
  if (virt::scriptedJob() && std::string(virDomainGetName(dom)) == "vm-job") {
    *params = nullptr;
    *nparams = 0;
    // The script starts from the empty parameter list set just above, so its virTypedParamsAdd
    // calls allocate a new one.
    virt::scriptedJob()(type, params, nparams);
    // Returning 0 reports success, so getJobStats reads the scripted type and list.
    return 0;
  }
  // dlsym with RTLD_NEXT finds the next definition after this one, libvirt's own; being static,
  // the lookup runs once, on the first call that is not scripted.
  static auto real = reinterpret_cast<int (*)(virDomainPtr, int*, virTypedParameterPtr*, int*, unsigned int)>(
      dlsym(RTLD_NEXT, "virDomainGetJobStats"));
  // Every other call goes to libvirt unchanged, flags included.
  return real(dom, type, params, nparams, flags);
}
