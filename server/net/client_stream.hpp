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

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

class ClientStream {
 public:
  using TcpSocket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<TcpSocket>;
  using executor_type = TcpSocket::executor_type;

  explicit ClientStream(TcpSocket socket) : stream_(std::in_place_type<TcpSocket>, std::move(socket)) {}
  explicit ClientStream(TlsStream stream)
      : stream_(std::in_place_type<TlsPtr>, std::make_unique<TlsStream>(std::move(stream))) {}
  ClientStream(ClientStream&&) = default;
  ClientStream& operator=(ClientStream&&) = default;

  bool is_tls() const { return std::holds_alternative<TlsPtr>(stream_); }
  TlsStream* tls() {
    auto* s = std::get_if<TlsPtr>(&stream_);
    return s ? s->get() : nullptr;
  }
  TcpSocket& tcp() {
    if (auto* s = tls()) return s->next_layer();
    return std::get<TcpSocket>(stream_);
  }
  executor_type get_executor() { return tcp().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (auto* s = tls()) {
            s->async_read_some(b, std::move(handler));
          } else {
            std::get<TcpSocket>(stream_).async_read_some(b, std::move(handler));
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
            std::get<TcpSocket>(stream_).async_write_some(b, std::move(handler));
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
          std::get<TcpSocket>(stream_).shutdown(TcpSocket::shutdown_send, ec);
          if (ec == asio::error::not_connected) ec = {};
          // Completion is never invoked from inside the initiation.
          asio::post(get_executor(), asio::append(std::move(handler), ec));
        },
        token);
  }

  // Closes the underlying socket; pending operations complete with an error.
  void close() {
    error_code ignored;
    tcp().close(ignored);  // best effort: the peer may be gone already
  }

 private:
  // The TLS stream (engine, buffers, two timers) is several times a socket's size
  // and lives on the heap, so the plain connections that are most of them, and
  // every coroutine frame that holds a stream, carry only the socket's size.
  using TlsPtr = std::unique_ptr<TlsStream>;
  std::variant<TcpSocket, TlsPtr> stream_;
};

}  // namespace zantvelk
