// Connections and domain handles over the libvirt C library.
#include "virt/hypervisor.h"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/c_handle.h"

namespace virt {

static_assert(kMigrateFlags == (VIR_MIGRATE_LIVE | VIR_MIGRATE_PEER2PEER | VIR_MIGRATE_PERSIST_DEST |
                                VIR_MIGRATE_UNDEFINE_SOURCE));

namespace {

void ignoreError(void* /*userData*/, virErrorPtr /*error*/) {}

// Before the first libvirt call of any thread: libvirt's default error
// function prints every error on standard error; ours prints nothing, the
// error reaches the caller as a value instead.
void prepareLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    virSetErrorFunc(nullptr, ignoreError);
    // Sets up libvirt's per-thread error slots, so that even a call on an
    // empty handle before any open fails cleanly. Its own failure shows up
    // again in the first open.
    static_cast<void>(virInitialize());
  });
}

// The failure of the libvirt call this thread has just made. Must run before
// the thread makes any other libvirt call.
HypervisorError lastError() {
  virError record{};
  virCopyLastError(&record);
  HypervisorError err;
  err.code = record.code;
  err.domain = record.domain;
  if (record.message != nullptr) err.message = record.message;
  virResetError(&record);
  return err;
}

// Texts that libvirt takes as "absent" when empty.
const char* textOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

Status statusOf(int rc) {
  if (rc == -1) return lastError();
  return Status();
}

}  // namespace

// ---- the owners' release functions ----

namespace detail {

void freeDomain(_virDomain* dom) {
  prepareLibrary();
  static_cast<void>(virDomainFree(dom));
}

int closeConnection(_virConnect* conn) {
  prepareLibrary();
  return virConnectClose(conn);
}

}  // namespace detail

// ---- DomainHandle ----

Status DomainHandle::create() {
  prepareLibrary();
  return statusOf(virDomainCreate(dom_.get()));
}

Status DomainHandle::destroy() {
  prepareLibrary();
  return statusOf(virDomainDestroy(dom_.get()));
}

Status DomainHandle::reboot() {
  prepareLibrary();
  return statusOf(virDomainReboot(dom_.get(), VIR_DOMAIN_REBOOT_DEFAULT));
}

Result<DomainState> DomainHandle::getState() {
  prepareLibrary();
  DomainState st;
  if (virDomainGetState(dom_.get(), &st.state, &st.reason, 0) == -1) return lastError();
  return st;
}

DomainState DomainHandle::stateOrZero() {
  auto st = getState();
  if (!st) return DomainState{};
  return *st;
}

Result<std::string> DomainHandle::getXMLDesc() {
  prepareLibrary();
  // libvirt hands the text over for free().
  const util::CHandle<char, std::free> xml(virDomainGetXMLDesc(dom_.get(), 0));
  if (!xml) return lastError();
  return std::string(xml.get());
}

Status DomainHandle::undefine() {
  prepareLibrary();
  return statusOf(virDomainUndefineFlags(
      dom_.get(), VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA | VIR_DOMAIN_UNDEFINE_MANAGED_SAVE));
}

Status DomainHandle::migrateToURI2(std::string_view dconnuri, std::string_view miguri,
                                   std::string_view dxml, std::string_view dname) {
  prepareLibrary();
  const std::string dconn(dconnuri), mig(miguri), xml(dxml), name(dname);
  return statusOf(virDomainMigrateToURI2(dom_.get(), textOrNull(dconn), textOrNull(mig),
                                         textOrNull(xml), kMigrateFlags, textOrNull(name), 0));
}

Result<uint64_t> DomainHandle::maxMemoryKiB() {
  prepareLibrary();
  const unsigned long kib = virDomainGetMaxMemory(dom_.get());
  if (kib == 0) return lastError();
  return uint64_t{kib};
}

namespace {

// The parameter list that virDomainGetJobStats hands over, freed once.
class TypedParams {
 public:
  TypedParams() = default;
  TypedParams(const TypedParams&) = delete;
  TypedParams& operator=(const TypedParams&) = delete;
  ~TypedParams() { virTypedParamsFree(params, count); }

  std::optional<uint64_t> ullong(const char* name) const {
    unsigned long long v = 0;
    if (virTypedParamsGetULLong(params, count, name, &v) != 1) return std::nullopt;
    return uint64_t{v};
  }

  virTypedParameterPtr params = nullptr;
  int count = 0;
};

}  // namespace

Result<JobStats> DomainHandle::getJobStats() {
  prepareLibrary();
  TypedParams p;
  JobStats stats;
  if (virDomainGetJobStats(dom_.get(), &stats.type, &p.params, &p.count, 0) == -1) return lastError();
  stats.dataTotal = p.ullong(VIR_DOMAIN_JOB_DATA_TOTAL);
  stats.dataRemaining = p.ullong(VIR_DOMAIN_JOB_DATA_REMAINING);
  return stats;
}

Status DomainHandle::abortJob() {
  prepareLibrary();
  return statusOf(virDomainAbortJob(dom_.get()));
}

Status DomainHandle::snapshotCreateXML(std::string_view xml) {
  prepareLibrary();
  const std::string doc(xml);
  const util::CHandle<virDomainSnapshot, virDomainSnapshotFree> snap(
      virDomainSnapshotCreateXML(dom_.get(), doc.c_str(), 0));
  if (!snap) return lastError();
  return Status();
}

// ---- HypervisorConnection ----

Result<HypervisorConnection> HypervisorConnection::open(std::string_view uri) {
  prepareLibrary();
  const std::string target(uri);
  virConnectPtr conn = virConnectOpen(textOrNull(target));
  if (conn == nullptr) return lastError();
  return HypervisorConnection(conn);
}

namespace {

// The domain that `get(conn, text)` hands over, or this thread's error.
Result<DomainHandle> domainFrom(virDomainPtr (*get)(virConnectPtr, const char*), virConnectPtr conn,
                                std::string_view text) {
  prepareLibrary();
  const std::string arg(text);
  virDomainPtr dom = get(conn, arg.c_str());
  if (dom == nullptr) return lastError();
  return DomainHandle(dom);
}

}  // namespace

Result<DomainHandle> HypervisorConnection::lookupByName(std::string_view name) {
  return domainFrom(virDomainLookupByName, conn_.get(), name);
}

Result<DomainHandle> HypervisorConnection::defineXML(std::string_view xml) {
  return domainFrom(virDomainDefineXML, conn_.get(), xml);
}

}  // namespace virt
