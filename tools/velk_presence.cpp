#include "tools/velk_presence.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/framing.hpp"
#include "server/roads/registration_proof.hpp"
#include "tools/velk_event_log.hpp"
#include "tools/velk_exchange.hpp"
#include "tools/velk_pipe.hpp"

namespace zantvelk::velk {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// GCC 12 may destroy a temporary inside a co_await expression twice, so every
// message sent below is a named local first.

std::string seconds_text(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The second connection of a relay: join by token, then carry the relayed bytes
// to the forward target, or close at once when there is none.
asio::awaitable<void> join_relay(std::shared_ptr<const ServerDialer> dialer, SessionToken token,
                                 std::string relay_key, std::optional<HostPort> forward) {
  const std::string tag = "token=" + token_hex(token);
  auto stream = co_await dialer->dial();
  if (!stream) {
    print_event("relay failed " + tag + ": " + stream.error().text);
    co_return;
  }
  FrameReader reader;
  const Packet join{msg::RelayJoin{token, relay_key}};
  if (auto sent = co_await send(*stream, join); !sent) {
    print_event("relay failed " + tag + ": " + sent.error().text);
    co_return;
  }
  auto ready = co_await expect_answer<msg::RelayReady>(*stream, reader, dialer->timeout());
  if (!ready) {
    print_event("relay failed " + tag + ": " + ready.error().text);
    co_return;
  }
  if (!forward) {
    print_event("relay joined " + tag);
    auto [shut_ec] = co_await stream->async_shutdown_send(asio::as_tuple(asio::use_awaitable));
    (void)shut_ec;  // a clean end for the requester, not a reset; best effort
    stream->close();
    print_event("relay closed " + tag + " (no --forward)");
    co_return;
  }
  auto local = co_await connect_tcp(*forward, dialer->timeout(), "forward target");
  if (!local) {
    stream->close();
    print_event("relay failed " + tag + ": " + local.error().text);
    co_return;
  }
  print_event("relay joined " + tag + " forwarding to " + forward->text());
  ClientStream forwarded(std::move(*local));
  error_code ec = co_await run_pipe(*stream, forwarded, forwarded, *stream);
  if (ec) {
    print_event("relay closed " + tag + ": " + ec.message());
  } else {
    print_event("relay closed " + tag);
  }
}

struct SessionEnd {
  std::string why;
};

// One registered connection, from RegisterAck until it is lost.
asio::awaitable<SessionEnd> stay_registered(ClientStream& stream, FrameReader& reader,
                                            const std::shared_ptr<const ServerDialer>& dialer,
                                            const PresenceSettings& settings) {
  const Packet KEEPALIVE{msg::KeepAlive{}};
  auto ex = co_await asio::this_coro::executor;
  const milliseconds interval = settings.keepalive_interval;
  // The server answers every KeepAlive, so silence over a few intervals means the
  // connection is dead even if TCP has not noticed yet.
  const milliseconds silence_limit = interval * 5 / 2;
  auto last_heard = Clock::now();
  auto next_keepalive = last_heard + interval;
  const std::string candidate = local_candidate(stream);

  for (;;) {
    auto wait = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(next_keepalive - Clock::now()));
    auto outcome = co_await read_packet(stream, reader, wait);
    auto now = Clock::now();
    if (std::holds_alternative<TimedOut>(outcome)) {
      if (now - last_heard >= silence_limit) {
        co_return SessionEnd{"no answer from server for " + seconds_text(silence_limit)};
      }
      if (auto sent = co_await send(stream, KEEPALIVE); !sent) co_return SessionEnd{sent.error().text};
      next_keepalive = Clock::now() + interval;
      continue;
    }
    if (auto* err = std::get_if<PacketError>(&outcome)) {
      co_return SessionEnd{err->kind == PacketError::Kind::Io ? "connection lost: " + err->text
                                                              : std::string("malformed message from server")};
    }
    last_heard = now;
    auto& packet = std::get<Packet>(outcome);
    if (auto* in = std::get_if<msg::IncomingConnection>(&packet)) {
      print_event("incoming connection token=" + token_hex(in->token));
      // Answer at once: the requester waits only a few seconds for this report.
      const Packet report{msg::CandidateReport{in->token, candidate, ""}};
      if (auto sent = co_await send(stream, report); !sent) {
        co_return SessionEnd{sent.error().text};
      }
    } else if (auto* peer = std::get_if<msg::PeerCandidates>(&packet)) {
      print_event("peer candidates token=" + token_hex(peer->token) + " a=" + printable(peer->candidate_a) +
                  " b=" + printable(peer->candidate_b));
    } else if (auto* invite = std::get_if<msg::RelayInvite>(&packet)) {
      print_event("relay invite token=" + token_hex(invite->token));
      asio::co_spawn(ex, join_relay(dialer, invite->token, settings.relay_key, settings.forward), asio::detached);
    } else if (auto* wake = std::get_if<msg::WakeForward>(&packet)) {
      print_event("wake " + printable(wake->wake_text));
    } else if (auto* error = std::get_if<msg::ServerError>(&packet)) {
      print_event("server error: " + printable(error->text));
    }
    // KeepAlive answers and anything else need nothing.
  }
}

}  // namespace

asio::awaitable<int> run_online(const std::shared_ptr<const ServerDialer>& dialer, const VelkIdentity& identity,
                                const PresenceSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  bool registered_once = false;
  milliseconds backoff = settings.first_backoff;
  asio::steady_timer pause(ex);

  auto retry_or_fail = [&](const Failure& failure) -> bool {
    if (!registered_once) return false;
    print_event("error: " + failure.text + "; retrying in " + seconds_text(backoff));
    return true;
  };

  for (;;) {
    if (registered_once) {
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      backoff = std::min(backoff * 2, settings.max_backoff);
    }
    auto stream = co_await dialer->dial();
    if (!stream) {
      if (retry_or_fail(stream.error())) continue;
      print_error(stream.error().text);
      co_return to_int(stream.error().code);
    }
    FrameReader reader;
    // A fresh proof per attempt: the server accepts only timestamps near its clock.
    const Packet registration{identity.make_register(settings.relay_key, wall_clock_seconds())};
    auto sent = co_await send(*stream, registration);
    Result<msg::RegisterAck, Failure> ack = sent.has_value() ? Result<msg::RegisterAck, Failure>(msg::RegisterAck{})
                                                             : Result<msg::RegisterAck, Failure>(sent.error());
    if (sent) ack = co_await expect_answer<msg::RegisterAck>(*stream, reader, dialer->timeout());
    if (!ack) {
      // A refusal will not change by asking again.
      bool refused = ack.error().code >= ExitCode::UnexpectedInitialMessage;
      if (!refused && retry_or_fail(ack.error())) continue;
      print_error(ack.error().text);
      co_return to_int(ack.error().code);
    }
    print_event("registered " + std::to_string(identity.velk_id()) + " with " + dialer->server().text() +
                (dialer->tls() ? " (TLS)" : ""));
    registered_once = true;
    backoff = settings.first_backoff;
    auto end = co_await stay_registered(*stream, reader, dialer, settings);
    stream->close();
    print_event("error: " + end.why + "; reconnecting in " + seconds_text(backoff));
  }
}

}  // namespace zantvelk::velk
