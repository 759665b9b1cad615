// Removal of a file or an empty directory, as the delete_vm task does it.
//
//   if (auto s = tasks::RemovePath(disk); !s) {
//     LOGF("removal failed: %v", s.error().text());   // "remove /d.qcow2: no such file or directory"
//     if (s.error().err == ENOENT) { /* already gone */ }
//   }
// The path is used as given: nothing is joined, checked or resolved.
#pragma once

#include <string>

#include "util/result.h"

namespace tasks {

// Why a removal failed: the errno of the reported reason and the path.
struct RemoveError {
  int err = 0;
  std::string path;
  // "remove PATH: reason", the reason in lower case.
  std::string text() const;
};

// unlink(path); if that fails, rmdir(path). When both fail the reason is the
// rmdir's, unless it is ENOTDIR, then the unlink's.
[[nodiscard]] util::Result<void, RemoveError> RemovePath(const std::string& path);

}  // namespace tasks
