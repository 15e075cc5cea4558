#include "tools/velk_pipe.hpp"

#include <fcntl.h>

#include "server/net/tls_send_close.hpp"

namespace zantvelk::velk {

LocalFd::LocalFd(asio::any_io_executor ex, int fd) : descriptor_(ex), fd_(fd) {
  original_flags_ = ::fcntl(fd, F_GETFL);
  error_code ec;
  descriptor_.assign(fd, ec);  // fails only for a closed descriptor; reads then fail
}

void LocalFd::close() {
  if (fd_ < 0) return;
  if (original_flags_ >= 0) ::fcntl(fd_, F_SETFL, original_flags_);
  error_code ignored;
  descriptor_.close(ignored);
  fd_ = -1;
}

asio::awaitable<error_code> shutdown_send(ClientStream& stream) {
  if (auto* tls = stream.tls()) {
    // close_notify only: the peer may go on sending, and we go on reading.
    auto [ec] = co_await async_send_close_notify(*tls, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  co_return co_await shutdown_send(stream.tcp());
}

asio::awaitable<error_code> shutdown_send(asio::ip::tcp::socket& socket) {
  error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec == asio::error::not_connected) ec = {};  // the peer is gone already: nothing to tell
  co_return ec;
}

asio::awaitable<error_code> shutdown_send(LocalFd& fd) {
  fd.close();
  co_return error_code{};
}

void close_end(ClientStream& stream) { stream.close(); }

void close_end(asio::ip::tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

void close_end(LocalFd& fd) { fd.close(); }

}  // namespace zantvelk::velk
