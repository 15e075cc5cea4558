/*
 * Learns which address the server sees by sending it a small datagram and reading back the text it
 * returns. The coroutine resolves the server, connects one UDP socket and draws one random token,
 * then repeats the same request until a matching reply arrives or the attempts run out. Received
 * datagrams go through the parser, and one that it rejects does not end the attempt: listening
 * goes on for the time left.
 */
#include "tools/velk_discovery.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "proto/datagram.hpp"

namespace zantvelk::velk {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

}  // namespace

// The type sits at byte 4, the token starts at byte 5, and one length byte follows the header,
// then the text. The size test comes first because the later lines index into the header and the
// length byte unchecked.
std::optional<std::string> parse_discover_reply(std::span<const std::uint8_t> datagram, const SessionToken& token) {
  constexpr std::size_t TEXT_AT = DATAGRAM_HEADER_LEN + 1;
  if (datagram.size() < TEXT_AT) return std::nullopt;
  if (!std::equal(DATAGRAM_MAGIC.begin(), DATAGRAM_MAGIC.end(), datagram.begin())) return std::nullopt;
  if (datagram[4] != static_cast<std::uint8_t>(DatagramType::UdpDiscoverReply)) return std::nullopt;
  if (!std::equal(token.begin(), token.end(), datagram.begin() + 5)) return std::nullopt;
  std::size_t n = datagram[DATAGRAM_HEADER_LEN];
  // The length must fit exactly, so a cut or padded datagram is rejected: n = 12 needs TEXT_AT +
  // 12 bytes. A one-byte length caps the text at 255 bytes.
  if (datagram.size() != TEXT_AT + n) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(datagram.data() + TEXT_AT), n);
}

asio::awaitable<Result<std::string, Failure>> discover_public_address(const HostPort& server, int attempts,
                                                                      std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  const std::string service = std::to_string(server.port);
  auto [rec, results] = co_await resolver.async_resolve(server.host, service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) {
    co_return Failure{ExitCode::Unreachable, "cannot resolve server " + server.text() + ": " +
                                                 (rec ? rec.message() : std::string("no address"))};
  }
  // Only the first resolved address is used; its protocol decides between an IPv4 and an IPv6
  // socket.
  const udp::endpoint target = results.begin()->endpoint();
  udp::socket socket(ex);
  error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.connect(target, ec);  // only the server's datagrams get through
  if (ec) co_return Failure{ExitCode::Unreachable, "cannot open UDP socket to " + server.text() + ": " + ec.message()};

  SessionToken token{};
  RAND_bytes(token.data(), static_cast<int>(token.size()));  // tells our reply from a stale one
  std::array<std::uint8_t, DATAGRAM_HEADER_LEN> request{};
  write_datagram_header(DatagramType::UdpDiscover, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(request));

  std::array<std::uint8_t, 512> reply{};
  asio::steady_timer timer(ex);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto [sec, sent] = co_await socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)sent;
    // A refused port shows up as an error on the send or on the next receive.
    if (sec && sec != asio::error::connection_refused) {
      co_return Failure{ExitCode::Unreachable, "cannot send to " + server.text() + ": " + sec.message()};
    }
    // Set once per attempt, outside the receive loop, so stray datagrams cannot extend the wait:
    // with 500 ms, a stray at 200 ms leaves 300 ms.
    timer.expires_after(wait);
    for (;;) {
      auto [order, recv_ec, n, tec] =
          co_await make_parallel_group(socket.async_receive(asio::buffer(reply), asio::deferred),
                                       timer.async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      // order[0] is the operation that finished first: 0 for the receive, 1 for the timer.
      if (order[0] == 1) break;  // this attempt's wait is over
      if (recv_ec) break;        // e.g. ICMP port unreachable: try again after the pause
      if (auto text = parse_discover_reply({reply.data(), n}, token)) co_return *text;
    }
    // Sleeps out the rest of the wait after an early receive error, so a refused port does not use
    // up the attempts at once.
    if (timer.expiry() > asio::steady_timer::clock_type::now()) {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return Failure{ExitCode::TimedOut, "no UDP discovery reply from " + server.text() + " after " +
                                            std::to_string(attempts) + " attempts"};
}

}  // namespace zantvelk::velk
