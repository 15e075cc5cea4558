#include "server/state/session_token.hpp"

#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

namespace zantvelk {

SessionToken draw_session_token() {
  SessionToken token{};
  std::size_t filled = 0;
  while (filled < token.size()) {
    // Blocks only until the kernel's pool is first initialised, early at boot.
    const ssize_t n = getrandom(token.data() + filled, token.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      std::abort();
    }
  }
  return token;
}

}  // namespace zantvelk
