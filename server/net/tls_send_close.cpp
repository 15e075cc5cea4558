#include "server/net/tls_send_close.hpp"

#include "server/net/tls_stream_core.hpp"

#include <boost/asio/ssl/detail/io.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

namespace {

// One step of io_op's state machine. The first call queues the alert with
// SSL_shutdown; every call then asks io_op to write whatever the engine holds
// for the wire (want_output_and_retry makes io_op write it under its
// pending_write_ guard and call us again) until nothing is left. It never
// returns want_input_*, so the operation never reads.
class SendCloseNotifyOp {
 public:
  static constexpr const char* tracking_name() { return "zantvelk::async_send_close_notify"; }

  asio::ssl::detail::engine::want operator()(asio::ssl::detail::engine& engine, error_code& ec,
                                             std::size_t& bytes_transferred) const {
    using Engine = asio::ssl::detail::engine;
    bytes_transferred = 0;
    ec = {};
    SSL* ssl = engine.native_handle();
    if (!alert_queued_) {
      ::ERR_clear_error();
      const int result = ::SSL_shutdown(ssl);
      if (result < 0) {
        const int reason = ::SSL_get_error(ssl, result);
        // The engine's buffer towards the socket is full: drain it, then call
        // SSL_shutdown again, which resends the pending alert (it does not read
        // while the alert is still undispatched).
        if (reason == SSL_ERROR_WANT_WRITE) return Engine::want_output_and_retry;
        const auto code = static_cast<int>(::ERR_get_error());
        ec = code != 0 ? error_code(code, asio::error::get_ssl_category())
                       : error_code(asio::ssl::error::unspecified_system_error);
        return Engine::want_nothing;
      }
      // 0: alert sent, the peer's not yet seen; 1: the peer's had arrived already.
      alert_queued_ = true;
    }
    // Bytes that SSL wrote into its end of the pair and nobody took out yet.
    if (::BIO_ctrl_wpending(::SSL_get_wbio(ssl)) > 0) return Engine::want_output_and_retry;
    return Engine::want_nothing;
  }

  template <class Handler>
  void call_handler(Handler& handler, const error_code& ec, const std::size_t&) const {
    std::move(handler)(ec);
  }

 private:
  // io_op keeps this op by value and calls it again on the same object.
  mutable bool alert_queued_ = false;
};

}  // namespace

namespace detail {

void initiate_send_close_notify(TlsStream& stream,
                                asio::any_completion_handler<void(error_code)> handler) {
  asio::ssl::detail::async_io(stream.next_layer(), stream_core_of(stream), SendCloseNotifyOp{}, handler);
}

}  // namespace detail

}  // namespace zantvelk
