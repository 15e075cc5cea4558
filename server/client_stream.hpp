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

#include "server/tls_send_close.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

class ClientStream {
 public:
  using TcpSocket = asio::ip::tcp::socket;
  using TlsStream = asio::ssl::stream<TcpSocket>;
  using executor_type = TcpSocket::executor_type;

  explicit ClientStream(TcpSocket socket) : stream_(std::in_place_type<TcpSocket>, std::move(socket)) {}
  explicit ClientStream(TlsStream stream) : stream_(std::in_place_type<TlsStream>, std::move(stream)) {}
  ClientStream(ClientStream&&) = default;
  ClientStream& operator=(ClientStream&&) = default;

  bool is_tls() const { return std::holds_alternative<TlsStream>(stream_); }
  TlsStream* tls() { return std::get_if<TlsStream>(&stream_); }
  TcpSocket& tcp() {
    if (auto* s = std::get_if<TlsStream>(&stream_)) return s->next_layer();
    return std::get<TcpSocket>(stream_);
  }
  executor_type get_executor() { return tcp().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (auto* s = std::get_if<TlsStream>(&stream_)) {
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
          if (auto* s = std::get_if<TlsStream>(&stream_)) {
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
          if (auto* s = std::get_if<TlsStream>(&stream_)) {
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
  std::variant<TcpSocket, TlsStream> stream_;
};

}  // namespace zantvelk
