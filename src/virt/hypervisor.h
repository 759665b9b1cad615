// Thin owners of libvirt connections and domains, and the error of one call.
//
// Who owns what:
//   - HypervisorConnection owns one virConnectPtr from a successful open until
//     it is destroyed (or close() is called); it is closed exactly once.
//   - DomainHandle owns one virDomainPtr obtained from a connection. It must
//     live in a narrower scope than that connection: release it (destroy it or
//     call release()) before the connection closes.
//   - A snapshot handle never leaves this layer: it is freed right after a
//     successful creation.
// Both owners are move-only; a moved-from owner holds nothing and releases
// nothing, and assigning into an owner first releases what it held. An
// operation on an empty owner fails with libvirt's invalid-pointer error.
// Nothing here locks, retries or logs: every call is one blocking libvirt
// call plus the capture of that thread's libvirt error on failure. libvirt's
// own printing of errors on standard error is switched off once per process.
//
//   auto conn = virt::HypervisorConnection::open(virt::kLocalURI);
//   if (!conn) { LOGF("connect error: %v", conn.error()); return; }
//   auto dom = conn->lookupByName(name);
//   if (!dom) { LOGF("not found: %v", dom.error()); return; }
//   if (auto s = dom->reboot(); !s) LOGF("reboot error: %v", s.error());
//
// A migration can be watched from a second thread with a connection and a
// domain handle of that thread's own: getJobStats() reads the progress of the
// running job and abortJob() cancels it, which makes the blocked
// migrateToURI2() of the first thread return with libvirt's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/c_handle.h"
#include "util/result.h"

struct _virConnect;
struct _virDomain;

namespace virt {

// The local hypervisor, the one the task handlers use (tests hand them
// libvirt's test driver, "test:///default", instead).
inline constexpr std::string_view kLocalURI = "qemu:///system";

// The failure of one libvirt call.
struct HypervisorError {
  int code = 0;
  int domain = 0;
  std::string message;
  // "virError(Code=%d, Domain=%d, Message='%s')", the message byte for byte.
  std::string text() const;
};

template <class T>
using Result = util::Result<T, HypervisorError>;
using Status = util::Result<void, HypervisorError>;

// Migration: VIR_MIGRATE_LIVE | VIR_MIGRATE_PEER2PEER | VIR_MIGRATE_PERSIST_DEST
// | VIR_MIGRATE_UNDEFINE_SOURCE. Without PEER2PEER the QEMU driver refuses
// every migration to a URI.
inline constexpr unsigned long kMigrateFlags = 27;

struct DomainState {
  int state = 0;   // virDomainState; 1 is VIR_DOMAIN_RUNNING
  int reason = 0;
};

// The progress of a domain's current job (virDomainGetJobStats). The data
// figures are in bytes and absent when libvirt does not report them (no job,
// or a migration that has not begun to transfer).
struct JobStats {
  int type = 0;  // virDomainJobType; 0 (VIR_DOMAIN_JOB_NONE): no job runs
  std::optional<uint64_t> dataTotal;      // VIR_DOMAIN_JOB_DATA_TOTAL
  std::optional<uint64_t> dataRemaining;  // VIR_DOMAIN_JOB_DATA_REMAINING
};

namespace detail {
// The release functions of the two owners (libvirt's error printing is
// switched off before either runs).
void freeDomain(_virDomain* dom);      // virDomainFree; the result is ignored
int closeConnection(_virConnect* conn);  // virConnectClose
}  // namespace detail

class DomainHandle {
 public:
  DomainHandle() = default;
  explicit DomainHandle(_virDomain* dom) : dom_(dom) {}

  bool valid() const { return dom_ != nullptr; }
  // virDomainFree now; the result is ignored. Idempotent.
  void release() { dom_.reset(); }

  Status create();                        // virDomainCreate
  Status destroy();                       // virDomainDestroy
  Status reboot();                        // virDomainReboot, flags 0
  // virDomainGetState, flags 0. On failure the error is returned; callers
  // that only want the state use stateOrZero().
  Result<DomainState> getState();
  DomainState stateOrZero();
  Result<std::string> getXMLDesc();       // flags 0
  // virDomainUndefineFlags(SNAPSHOTS_METADATA | MANAGED_SAVE): a shut-off
  // domain with snapshots can still be undefined.
  Status undefine();
  // virDomainMigrateToURI2(dom, dconnuri|NULL, miguri|NULL, dxml|NULL,
  // kMigrateFlags, dname|NULL, 0); empty texts go to libvirt as NULL.
  Status migrateToURI2(std::string_view dconnuri, std::string_view miguri = {},
                       std::string_view dxml = {}, std::string_view dname = {});
  // virDomainSnapshotCreateXML, flags 0; the snapshot handle is freed at once.
  Status snapshotCreateXML(std::string_view xml);
  // virDomainGetMaxMemory: the memory the guest may use, in KiB.
  Result<uint64_t> maxMemoryKiB();
  // virDomainGetJobStats, flags 0: the statistics of the job that runs now.
  Result<JobStats> getJobStats();
  // virDomainAbortJob: cancels the job that runs now (a migration among them).
  Status abortJob();

 private:
  util::CHandle<_virDomain, detail::freeDomain> dom_;
};

class HypervisorConnection {
 public:
  // virConnectOpen; an empty URI goes to libvirt as NULL.
  static Result<HypervisorConnection> open(std::string_view uri);

  HypervisorConnection() = default;

  bool valid() const { return conn_ != nullptr; }
  // virConnectClose now; returns libvirt's remaining reference count (0 when
  // the connection is gone; more while a DomainHandle from it still lives) or
  // -1. Idempotent: a closed connection is never closed again; closing an
  // empty owner does nothing and returns 0.
  int close() { return conn_ ? detail::closeConnection(conn_.release()) : 0; }

  Result<DomainHandle> lookupByName(std::string_view name);  // name always a string
  Result<DomainHandle> defineXML(std::string_view xml);      // xml always a string

 private:
  explicit HypervisorConnection(_virConnect* conn) : conn_(conn) {}
  util::CHandle<_virConnect, detail::closeConnection> conn_;
};

}  // namespace virt
