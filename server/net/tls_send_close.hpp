#pragma once
// Sends the TLS closure alert (close_notify) on a stream without waiting for
// the peer's own close_notify: the sending half of a TLS half-close.
//
// ssl::stream::async_shutdown cannot do this. After sending the alert it goes
// on to read the peer's alert, and that read competes with an application read
// that may be pending on the same stream at the same time (the relay reads one
// direction while it closes the other). This operation calls SSL_shutdown once
// and writes the record it produced through the stream's own write path, which
// serialises it against any TLS record another operation is writing; it never
// reads. Afterwards the stream can still be read (the peer may go on sending)
// but not written.
//
// Like every operation on an ssl::stream it must not run concurrently with
// another operation's handler: start it from the strand that drives the stream.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace zantvelk {

namespace detail {

void initiate_send_close_notify(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler);

}  // namespace detail

// Completes with success once the alert has been handed to the socket, or with
// the error of SSL_shutdown or of the socket write.
template <class Token>
auto async_send_close_notify(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                             Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&stream](auto handler) { detail::initiate_send_close_notify(stream, std::move(handler)); },
      token);
}

}  // namespace zantvelk
