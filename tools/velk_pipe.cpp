#include "tools/velk_pipe.hpp"

#include <fcntl.h>

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>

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

namespace {

// Sends the TLS close_notify alert and nothing more. Asio's async_shutdown would
// go on to wait for the peer's close_notify, reading from the stream under the
// relay's own pending read, and OpenSSL drops application data read in that wait.
// Marking the peer's alert as already received makes SSL_shutdown stop after
// sending ours; the mark is taken back before any other SSL call (the first
// SSL_shutdown runs inside the initiation), because OpenSSL also throws away
// records read while it is set. Reading then goes on to the peer's own end.
template <class Token>
auto async_send_close_notify(ClientStream::TlsStream& stream, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&stream](auto handler) {
        SSL* ssl = stream.native_handle();
        int before = SSL_get_shutdown(ssl);
        SSL_set_shutdown(ssl, before | SSL_RECEIVED_SHUTDOWN);
        stream.async_shutdown(std::move(handler));
        SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (before & SSL_RECEIVED_SHUTDOWN));
      },
      token);
}

}  // namespace

asio::awaitable<error_code> shutdown_send(ClientStream& stream) {
  if (auto* tls = stream.tls()) {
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
