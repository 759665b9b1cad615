// RLIMIT_NOFILE.
#include "util/descriptor_limit.h"

#include <sys/resource.h>

namespace util {

uint64_t raiseDescriptorLimit() {
  rlimit lim{};
  // A failed getrlimit gives 1024. A refused setrlimit leaves the old soft limit, and that limit
  // is returned.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

}  // namespace util
