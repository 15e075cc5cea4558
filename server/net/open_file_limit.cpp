/*
 * Lifts the process's soft descriptor limit as far towards the hard one as the kernel allows, and
 * words a warning for a limit that is still too low.
 */
#include "server/net/open_file_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace zantvelk {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    bool ok = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    // An unlimited hard limit is still capped by the kernel's nr_open.
    if (!ok && limit.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = rlim_t{1} << 20;
      // A soft limit already at or above 1048576 skips this second try, which would otherwise
      // lower it.
      ok = raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    }
    if (ok) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return limit.rlim_cur;
}

std::optional<std::string> open_file_limit_warning(std::uint64_t limit) {
  // The bound is 2 * 4096 + 64 = 8256: 8256 passes, 8255 warns.
  if (limit >= DESCRIPTORS_WANTED) return std::nullopt;
  return "warning: open file limit is " + std::to_string(limit) + ", below the " +
         std::to_string(DESCRIPTORS_WANTED) + " descriptors that 4096 relayed connection pairs need";
}

}  // namespace zantvelk
