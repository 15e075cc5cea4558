#pragma once
// Guarding a Velk's key file: a warning when other users may read it, and a lock
// that keeps a second `online` with the same key from taking the ID from the
// first (the server gives an ID to whichever session registered last, and the
// first would stay connected but never be reached again).

#include <optional>
#include <string>

#include "proto/packet.hpp"

namespace zantvelk::velk {

// The warning for a key file that group or others have any access to, or nothing
// when only its owner has (or it cannot be examined: loading reports that).
std::optional<std::string> key_file_permission_warning(const std::string& path);

// An exclusive advisory lock (flock) on the key file, held for as long as this
// object lives. Taken without waiting: a lock held elsewhere is an error at once.
// Every process that locks the same file (whatever the path it was named by)
// takes part; the lock goes with the process, so a crash leaves nothing stale.
class KeyFileLock {
 public:
  enum class Error { Held, Other };
  struct Failure {
    Error error = Error::Other;
    std::string text;
  };

  static Result<KeyFileLock, Failure> take(const std::string& path);

  KeyFileLock(KeyFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  KeyFileLock& operator=(KeyFileLock&&) = delete;
  KeyFileLock(const KeyFileLock&) = delete;
  ~KeyFileLock();

 private:
  explicit KeyFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zantvelk::velk
