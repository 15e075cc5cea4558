#include "tools/velk_presence.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/framing.hpp"
#include "proto/registration_proof.hpp"
#include "tools/velk_event_log.hpp"
#include "tools/velk_exchange.hpp"
#include "tools/velk_pipe.hpp"

namespace zantvelk::velk {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// GCC 12 may destroy a temporary inside a co_await expression twice, so every
// message sent below is a named local first.

// Whole seconds as "30 s", anything else with one decimal, e.g. "0.7 s".
std::string seconds_text(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// Milliseconds as seconds with three decimals, for durations.
std::string duration_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs",
                static_cast<double>(std::chrono::duration_cast<milliseconds>(d).count()) / 1000.0);
  return text;
}

// The second connection of a relay: join by token, then carry the relayed bytes
// to the forward target, or close at once when there is none. The closing line
// gives the bytes each way: "received" came from the relay (the requester),
// "sent" went back to it.
asio::awaitable<void> join_relay(std::shared_ptr<const ServerDialer> dialer, SessionToken token,
                                 std::string relay_key, std::optional<HostPort> forward,
                                 std::function<void(std::string_view)> on_event) {
  const std::string tag = "token=" + token_hex(token);
  auto stream = co_await dialer->dial();
  if (!stream) {
    on_event("relay failed " + tag + ": " + stream.error().text);
    co_return;
  }
  FrameReader reader;
  const Packet join{msg::RelayJoin{token, relay_key}};
  if (auto sent = co_await send(*stream, join); !sent) {
    on_event("relay failed " + tag + ": " + sent.error().text);
    co_return;
  }
  auto ready = co_await expect_answer<msg::RelayReady>(*stream, reader, dialer->timeout());
  if (!ready) {
    on_event("relay failed " + tag + ": " + ready.error().text);
    co_return;
  }
  const auto started = Clock::now();
  if (!forward) {
    on_event("relay joined " + tag);
    auto [shut_ec] = co_await stream->async_shutdown_send(asio::as_tuple(asio::use_awaitable));
    (void)shut_ec;  // a clean end for the requester, not a reset; best effort
    stream->close();
    on_event("relay closed " + tag + " received=0 sent=0 duration=" + duration_text(Clock::now() - started) +
             " (no --forward)");
    co_return;
  }
  auto local = co_await connect_tcp(*forward, dialer->timeout(), "forward target");
  if (!local) {
    stream->close();
    on_event("relay failed " + tag + ": " + local.error().text);
    co_return;
  }
  on_event("relay joined " + tag + " forwarding to " + forward->text());
  ClientStream forwarded(std::move(*local));
  const PipeOutcome end = co_await run_pipe(*stream, forwarded, forwarded, *stream);
  std::string line = "relay closed " + tag + " received=" + std::to_string(end.a_to_b) +
                     " sent=" + std::to_string(end.b_to_a) + " duration=" + duration_text(Clock::now() - started);
  if (end.error) line += ": " + end.error.message();
  on_event(line);
}

struct SessionEnd {
  std::string why;
};

// One registered connection, from RegisterAck until it is lost.
asio::awaitable<SessionEnd> stay_registered(ClientStream& stream, FrameReader& reader,
                                            const std::shared_ptr<const ServerDialer>& dialer,
                                            const PresenceSettings& settings) {
  const auto& on_event = settings.on_event;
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
      on_event("incoming connection token=" + token_hex(in->token));
      // Answer at once: the requester waits only a few seconds for this report.
      const Packet report{msg::CandidateReport{in->token, candidate, ""}};
      if (auto sent = co_await send(stream, report); !sent) {
        co_return SessionEnd{sent.error().text};
      }
    } else if (auto* peer = std::get_if<msg::PeerCandidates>(&packet)) {
      on_event("peer candidates token=" + token_hex(peer->token) + " a=" + printable(peer->candidate_a) +
                  " b=" + printable(peer->candidate_b));
    } else if (auto* invite = std::get_if<msg::RelayInvite>(&packet)) {
      on_event("relay invite token=" + token_hex(invite->token));
      asio::co_spawn(ex, join_relay(dialer, invite->token, settings.relay_key, settings.forward, on_event),
                     asio::detached);
    } else if (auto* wake = std::get_if<msg::WakeForward>(&packet)) {
      on_event("wake " + printable(wake->wake_text));
    } else if (auto* error = std::get_if<msg::ServerError>(&packet)) {
      on_event("server error: " + printable(error->text));
    }
    // KeepAlive answers and anything else need nothing.
  }
}

}  // namespace

bool online_gives_up_on(ExitCode code) {
  switch (code) {
    case ExitCode::TlsFailed:
    case ExitCode::UnexpectedInitialMessage:
    case ExitCode::InvalidRelayKey:
    case ExitCode::InvalidOwnershipSignature:
      return true;
    default:
      return false;
  }
}

asio::awaitable<int> run_online(const std::shared_ptr<const ServerDialer>& dialer, const VelkIdentity& identity,
                                const PresenceSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  Backoff backoff(settings.backoff);
  asio::steady_timer pause(ex);

  for (;;) {
    // Why this attempt ended: a failure to register, or the end of a session.
    std::optional<Failure> failed;
    std::string lost;
    auto stream = co_await dialer->dial();
    if (!stream) {
      failed = stream.error();
    } else {
      FrameReader reader;
      // A fresh proof per attempt: the server accepts only timestamps near its clock.
      const Packet registration{identity.make_register(settings.relay_key, wall_clock_seconds())};
      auto sent = co_await send(*stream, registration);
      Result<msg::RegisterAck, Failure> ack = sent.has_value()
                                                  ? Result<msg::RegisterAck, Failure>(msg::RegisterAck{})
                                                  : Result<msg::RegisterAck, Failure>(sent.error());
      if (sent) ack = co_await expect_answer<msg::RegisterAck>(*stream, reader, dialer->timeout());
      if (!ack) {
        failed = ack.error();
      } else {
        settings.on_event("registered " + std::to_string(identity.velk_id()) + " with " + dialer->server().text() +
                          (dialer->tls() ? " (TLS)" : ""));
        backoff.reset();
        auto end = co_await stay_registered(*stream, reader, dialer, settings);
        lost = end.why;
      }
      stream->close();
    }
    if (failed && online_gives_up_on(failed->code)) {
      print_error(failed->text);
      co_return to_int(failed->code);
    }
    const milliseconds wait = backoff.next();
    if (failed) {
      settings.on_event("error: " + failed->text + "; retrying in " + seconds_text(wait));
    } else {
      settings.on_event("error: " + lost + "; reconnecting in " + seconds_text(wait));
    }
    pause.expires_after(wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zantvelk::velk
