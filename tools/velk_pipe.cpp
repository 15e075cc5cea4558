/*
 * Makes stdin or stdout usable as an end of the two-way pipe by turning reads and writes into
 * single attempts. An attempt yields a byte count, an error, or the direction to wait for, which
 * `wait_ready` then awaits on the descriptor. Closing ends an output and puts the descriptor's
 * flags back.
 */
#include "tools/velk_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk::velk {

namespace {

error_code system_error(int code) { return {code, boost::system::system_category()}; }

}  // namespace

LocalFd::LocalFd(asio::any_io_executor ex, int fd) : descriptor_(ex), fd_(fd) {
  original_flags_ = ::fcntl(fd, F_GETFL);
  if (original_flags_ >= 0) ::fcntl(fd, F_SETFL, original_flags_ | O_NONBLOCK);
  error_code ec;
  descriptor_.assign(fd, ec);  // fails only for a closed descriptor; reads then fail
}

IoAttempt LocalFd::try_read(void* data, std::size_t size) {
  if (fd_ < 0) return {0, system_error(EBADF), IoAttempt::Wait::none};
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n > 0) return {static_cast<std::size_t>(n), {}, IoAttempt::Wait::none};
    // End of input is reported as an error code so that it differs from the would-block result,
    // which carries no error.
    if (n == 0) return {0, asio::error::eof, IoAttempt::Wait::none};
    // A signal interrupted the call before any byte moved, so it is simply repeated.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}, IoAttempt::Wait::read};
    return {0, system_error(errno), IoAttempt::Wait::none};
  }
}

IoAttempt LocalFd::try_write(const void* data, std::size_t size, bool) {
  if (fd_ < 0) return {0, system_error(EBADF), IoAttempt::Wait::none};
  for (;;) {
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0) return {static_cast<std::size_t>(n), {}, IoAttempt::Wait::none};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}, IoAttempt::Wait::write};
    return {0, system_error(errno), IoAttempt::Wait::none};
  }
}

IoAttempt LocalFd::try_shutdown_send() {
  close();
  return {};
}

asio::awaitable<error_code> LocalFd::wait_ready(IoAttempt::Wait wait) {
  const auto type = wait == IoAttempt::Wait::read ? asio::posix::descriptor_base::wait_read
                                                   : asio::posix::descriptor_base::wait_write;
  auto [ec] = co_await descriptor_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void LocalFd::close() {
  if (fd_ < 0) return;
  // Needs the descriptor still open, so it comes before the close. Setting `fd_` to -1 afterwards
  // makes a later call, such as the destructor's, do nothing.
  if (original_flags_ >= 0) ::fcntl(fd_, F_SETFL, original_flags_);
  error_code ignored;
  descriptor_.close(ignored);
  fd_ = -1;
}

}  // namespace zantvelk::velk
