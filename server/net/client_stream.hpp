#pragma once
// What a session is handed: a plain TCP stream or a TLS server stream over TCP.
// Both are read and written alike; the framing, the sessions and the relay are
// written once against this type.

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "server/net/tls_send_close.hpp"
#include "server/net/unique_fd.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

class ClientStream {
 public:
  using TcpSocket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<TcpSocket>;
  using executor_type = TcpSocket::executor_type;

  // An accepted connection the reactor does not watch yet: its descriptor
  // (non-blocking), the executor its operations run on and its protocol.
  struct Unwatched {
    UniqueFd fd;
    executor_type executor;
    asio::ip::tcp protocol;
  };

  explicit ClientStream(TcpSocket socket) : stream_(std::in_place_type<TcpSocket>, std::move(socket)) {}
  // The descriptor joins the reactor only when something has to wait on it
  // (tcp() or an asynchronous operation): a connection that reads its message
  // and sends its reply at once costs no epoll registration and no removal.
  explicit ClientStream(Unwatched socket) : stream_(std::in_place_type<Unwatched>, std::move(socket)) {}
  explicit ClientStream(TlsStream stream)
      : stream_(std::in_place_type<TlsPtr>, std::make_unique<TlsStream>(std::move(stream))) {}
  ClientStream(ClientStream&&) = default;
  ClientStream& operator=(ClientStream&&) = default;

  bool is_tls() const { return std::holds_alternative<TlsPtr>(stream_); }
  TlsStream* tls() {
    auto* s = std::get_if<TlsPtr>(&stream_);
    return s ? s->get() : nullptr;
  }
  // The TCP socket; an unwatched descriptor joins the reactor here.
  TcpSocket& tcp() {
    if (auto* s = tls()) return s->next_layer();
    if (auto* u = std::get_if<Unwatched>(&stream_)) watch(*u);
    return std::get<TcpSocket>(stream_);
  }
  // The TCP descriptor, watched by the reactor or not.
  int native_handle() {
    if (auto* u = std::get_if<Unwatched>(&stream_)) return u->fd.get();
    return tcp().native_handle();
  }
  executor_type get_executor() {
    if (auto* u = std::get_if<Unwatched>(&stream_)) return u->executor;
    return tcp().get_executor();
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (auto* s = tls()) {
            s->async_read_some(b, std::move(handler));
          } else {
            tcp().async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (auto* s = tls()) {
            s->async_write_some(b, std::move(handler));
          } else {
            tcp().async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Ends this side's sending half while the stream stays readable: a TCP
  // shutdown(send), or the TLS closure alert without waiting for the peer's.
  // A socket the peer has already disconnected counts as shut down. Nothing
  // may be written afterwards.
  template <class Token>
  auto async_shutdown_send(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          if (auto* s = tls()) {
            async_send_close_notify(*s, std::move(handler));
            return;
          }
          error_code ec;
          tcp().shutdown(TcpSocket::shutdown_send, ec);
          if (ec == asio::error::not_connected) ec = {};
          // Completion is never invoked from inside the initiation.
          asio::post(get_executor(), asio::append(std::move(handler), ec));
        },
        token);
  }

  // Closes the underlying socket; pending operations complete with an error.
  void close() {
    if (auto* u = std::get_if<Unwatched>(&stream_)) {
      u->fd.reset();
      return;
    }
    error_code ignored;
    tcp().close(ignored);  // best effort: the peer may be gone already
  }

 private:
  // The TLS stream (engine, buffers, two timers) is several times a socket's size
  // and lives on the heap, so the plain connections that are most of them, and
  // every coroutine frame that holds a stream, carry only the socket's size.
  using TlsPtr = std::unique_ptr<TlsStream>;
  std::variant<TcpSocket, TlsPtr, Unwatched> stream_;

  // Hands the descriptor to a socket of the reactor. Should the reactor refuse
  // it, the descriptor is closed and the stream's operations fail.
  void watch(Unwatched& u) {
    TcpSocket socket(u.executor);
    error_code ec;
    socket.assign(u.protocol, u.fd.get(), ec);
    if (!ec) u.fd.release();  // the socket owns it now; otherwise u.fd closes it
    stream_.template emplace<TcpSocket>(std::move(socket));
  }
};

}  // namespace zantvelk
