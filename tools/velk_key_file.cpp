/*
 * Warns about a key file that others can access, and locks one by holding an open descriptor with
 * an exclusive flock until the `KeyFileLock` is destroyed.
 */
#include "tools/velk_key_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zantvelk::velk {

std::optional<std::string> key_file_permission_warning(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Any group or other bit counts: 0640 leaves 040 and is reported as "0640", while 0600 leaves 0
  // and gives no warning.
  if ((st.st_mode & 077) == 0) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "warning: permissions " + std::string(mode) + " for key file " + path +
         " are too open: other users may read the private key and take this Velk ID (chmod 600 " + path + ")";
}

Result<KeyFileLock, KeyFileLock::Failure> KeyFileLock::take(const std::string& path) {
  // Read-only is enough for flock, and leaves the key as it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{Error::Other, "cannot load key " + path + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Copied before `close`, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Failure{Error::Held, "key " + path + " is in use: another zantvelk-velk online holds its lock, and a "
                                  "second one would take the Velk ID from it"};
    }
    return Failure{Error::Other, "cannot lock key " + path + ": " + std::strerror(err)};
  }
  return KeyFileLock(fd);
}

// A moved-from lock holds -1 and so leaves the descriptor to its new owner.
KeyFileLock::~KeyFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace zantvelk::velk
