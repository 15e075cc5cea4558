#include "tools/velk_presence.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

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
#include "tools/velk_requests.hpp"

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
  const std::string tag = "token=" + token_tag(token);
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

// Why a registered session ended.
struct SessionEnd {
  enum class Kind {
    Lost,             // cut, silent, malformed: an error
    ClosedByServer,   // a clean end from the server: a planned stop
    Replaced,         // the server reports the ID offline on this open session
  };
  Kind kind = Kind::Lost;
  std::string why;
};

// A clean end of the server's stream: a TCP end on a plain connection, the
// closure alert on TLS (a TLS stream cut without one fails as stream_truncated).
bool ended_cleanly(const PacketError& error) {
  return error.kind == PacketError::Kind::Io && error == stream_error(asio::error::eof);
}

// Whether `id` is online at the server, asked on a connection of its own.
asio::awaitable<Result<bool, Failure>> id_is_online(const ServerDialer& dialer, VelkId id,
                                                    const std::string& relay_key) {
  auto stream = co_await dialer.dial();
  if (!stream) co_return stream.error();
  FrameReader reader;
  const std::vector<VelkId> ids{id};
  auto online = co_await query_presence(*stream, reader, ids, relay_key, dialer.timeout());
  stream->close();
  if (!online) co_return online.error();
  co_return !online->empty();
}

// What the check of a registered session's own ID has found. Written by the
// check's task, read by the session; both run on the run's one thread.
struct SelfCheck {
  bool running = false;
  bool reported_offline = false;
};

asio::awaitable<void> check_own_id(std::shared_ptr<const ServerDialer> dialer, VelkId id, std::string relay_key,
                                   std::shared_ptr<SelfCheck> check) {
  auto online = co_await id_is_online(*dialer, id, relay_key);
  // Only a clear "offline" says something about this session; a check that
  // fails does not (the session's own connection tells of a server gone).
  if (online && !*online) check->reported_offline = true;
  check->running = false;
}

// One registered connection, from RegisterAck until it ends.
asio::awaitable<SessionEnd> stay_registered(ClientStream& stream, FrameReader& reader,
                                            const std::shared_ptr<const ServerDialer>& dialer, VelkId id,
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
  auto next_check = last_heard + settings.self_check_interval;
  auto check = std::make_shared<SelfCheck>();
  const std::string candidate = local_candidate(stream);

  for (;;) {
    if (check->reported_offline) {
      co_return SessionEnd{SessionEnd::Kind::Replaced,
                           "the server reports " + std::to_string(id) +
                               " offline although this session is open (replaced by another registration of this "
                               "key?)"};
    }
    if (Clock::now() >= next_check && !check->running) {
      check->running = true;
      asio::co_spawn(ex, check_own_id(dialer, id, settings.relay_key, check), asio::detached);
      next_check = Clock::now() + settings.self_check_interval;
    }
    const auto wake = std::min(next_keepalive, next_check);
    auto wait = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(wake - Clock::now()));
    auto outcome = co_await read_packet(stream, reader, wait);
    auto now = Clock::now();
    if (std::holds_alternative<TimedOut>(outcome)) {
      if (now - last_heard >= silence_limit) {
        co_return SessionEnd{SessionEnd::Kind::Lost, "no answer from server for " + seconds_text(silence_limit)};
      }
      if (now >= next_keepalive) {
        if (auto sent = co_await send(stream, KEEPALIVE); !sent) {
          co_return SessionEnd{SessionEnd::Kind::Lost, sent.error().text};
        }
        next_keepalive = Clock::now() + interval;
      }
      continue;
    }
    if (auto* err = std::get_if<PacketError>(&outcome)) {
      if (ended_cleanly(*err)) co_return SessionEnd{SessionEnd::Kind::ClosedByServer, "server is restarting"};
      co_return SessionEnd{SessionEnd::Kind::Lost, err->kind == PacketError::Kind::Io
                                                       ? "connection lost: " + err->text
                                                       : std::string("malformed message from server")};
    }
    last_heard = now;
    auto& packet = std::get<Packet>(outcome);
    if (auto* in = std::get_if<msg::IncomingConnection>(&packet)) {
      on_event("incoming connection token=" + token_tag(in->token));
      // Answer at once: the requester waits only a few seconds for this report.
      const Packet report{msg::CandidateReport{in->token, candidate, ""}};
      if (auto sent = co_await send(stream, report); !sent) {
        co_return SessionEnd{SessionEnd::Kind::Lost, sent.error().text};
      }
    } else if (auto* peer = std::get_if<msg::PeerCandidates>(&packet)) {
      on_event("peer candidates token=" + token_tag(peer->token) + " a=" + printable(peer->candidate_a) +
               " b=" + printable(peer->candidate_b));
    } else if (auto* invite = std::get_if<msg::RelayInvite>(&packet)) {
      on_event("relay invite token=" + token_tag(invite->token));
      asio::co_spawn(ex, join_relay(dialer, invite->token, settings.relay_key, settings.forward, on_event),
                     asio::detached);
    } else if (auto* wake_forward = std::get_if<msg::WakeForward>(&packet)) {
      on_event("wake " + printable(wake_forward->wake_text));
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
  const VelkId id = identity.velk_id();
  bool registered_before = false;  // a registration of this run has succeeded
  bool warned_online = false;

  for (;;) {
    // Why this attempt ended: a failure to register, or the end of a session.
    std::optional<Failure> failed;
    SessionEnd ended;
    if (!registered_before) {
      // Later on, the ID may still be online from this run's own session that
      // the server has not seen end, so only the first registration asks.
      auto online = co_await id_is_online(*dialer, id, settings.relay_key);
      if (!online) {
        failed = online.error();
      } else if (*online && !warned_online) {
        warned_online = true;
        settings.on_notice("warning: Velk ID " + std::to_string(id) +
                           " is online already in another session (a copy of this key elsewhere, or a session of "
                           "this machine the server has not yet seen end): registering takes the ID from it, and it "
                           "stays connected but receives nothing");
      }
    }
    std::optional<ClientStream> stream;
    if (!failed) {
      auto dialed = co_await dialer->dial();
      if (dialed) {
        stream.emplace(std::move(*dialed));
      } else {
        failed = dialed.error();
      }
    }
    if (stream) {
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
        settings.on_event("registered " + std::to_string(id) + " with " + dialer->server().text() +
                          (dialer->tls() ? " (TLS)" : ""));
        registered_before = true;
        backoff.reset();
        ended = co_await stay_registered(*stream, reader, dialer, id, settings);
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
    } else if (ended.kind == SessionEnd::Kind::ClosedByServer) {
      settings.on_notice(ended.why + "; reconnecting in " + seconds_text(wait));
    } else {
      settings.on_event("error: " + ended.why + "; reconnecting in " + seconds_text(wait));
    }
    pause.expires_after(wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zantvelk::velk
