// Test-only redirection of hypervisor URIs, read by every Open.
#include "virt/uri_redirect.h"

#include <atomic>
#include <memory>
#include <string>

#include "virt/hypervisor.h"

namespace virt {
namespace {

// One RedirectURI call. Entries form an append-only list, newest first: a
// reader walks it without locks while a test adds to it, and an entry once
// published is never changed or freed, so a reader can never see one die.
struct Redirect {
  std::string from;
  std::string to;  // empty: no redirection for `from`
  const Redirect* next = nullptr;
};

std::atomic<const Redirect*> newest{nullptr};

}  // namespace

namespace detail {

std::string resolveURI(std::string_view uri) {
  for (const Redirect* r = newest.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r->from == uri) return r->to.empty() ? std::string(uri) : r->to;
  }
  return std::string(uri);
}

}  // namespace detail

namespace testing {

void RedirectURI(std::string from, std::string to) {
  auto entry = std::make_unique<Redirect>();
  entry->from = std::move(from);
  entry->to = std::move(to);
  const Redirect* head = newest.load(std::memory_order_relaxed);
  do {
    entry->next = head;
  } while (!newest.compare_exchange_weak(head, entry.get(), std::memory_order_release,
                                         std::memory_order_relaxed));
  // Published: from here on the list owns the entry for the life of the process.
  static_cast<void>(entry.release());
}

}  // namespace testing
}  // namespace virt
