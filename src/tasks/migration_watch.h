// The migration guard at work: a thread that samples a running migration's
// job statistics and aborts the migration when it stalls or takes too long.
//
//   {
//     tasks::MigrationWatch watch(env.migrationGuard, env.hypervisorURI, name);
//     status = dom.migrateToURI2(destURI);   // returns early once aborted
//   }                                        // the watcher has ended here
//
// The watcher opens a connection and a domain handle of its own (libvirt's
// objects never pass between the two threads) and has them before the
// constructor returns, so it sees the migration from its first moment. When
// it cannot get them, it logs why and the migration runs unguarded. It aborts
// at most once, after logging the reason on a line of its own; the
// migration's own failure is then logged by the task as for any other.
// The destructor stops the watcher and waits for it: no thread outlives the
// watch.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tasks/migration_guard.h"

namespace tasks {

class MigrationWatch {
 public:
  MigrationWatch(const MigrationGuardSettings& settings, std::string hypervisorURI, std::string name);
  ~MigrationWatch();
  MigrationWatch(const MigrationWatch&) = delete;
  MigrationWatch& operator=(const MigrationWatch&) = delete;

 private:
  void run(const std::stop_token& stop);
  void watch(const std::stop_token& stop);
  void markReady();

  const MigrationGuardSettings settings_;
  const std::string uri_;
  const std::string name_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // ready_ set; a stop request; the next sample is due
  bool ready_ = false;              // guarded by mu_

  // Last, so that it starts once everything above exists and is joined
  // before any of it goes away.
  std::jthread thread_;
};

}  // namespace tasks
