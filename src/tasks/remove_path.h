// Removal of a file or an empty directory, as the delete_vm task does it.
//
//   if (util::Status s = tasks::removePath(disk); !s) {
//     LOGF("removal failed: %v", s.error());   // "remove /d.qcow2: no such file or directory"
//     if (s.error().code() == ENOENT) { /* already gone */ }
//   }
// The path is used as given: nothing is joined, checked or resolved.
#pragma once

#include <string>

#include "util/result.h"

namespace tasks {

// unlink(path); if that fails, rmdir(path). When both fail the error is
// "remove PATH: reason" with the rmdir's errno as its code, unless that is
// ENOTDIR, then the unlink's.
[[nodiscard]] util::Status removePath(const std::string& path);

}  // namespace tasks
