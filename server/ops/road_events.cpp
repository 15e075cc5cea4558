#include "server/ops/road_events.hpp"

#include "server/runtime/session_roster.hpp"
#include "server/runtime/signals.hpp"

namespace zantvelk::road_events {

namespace {
std::string_view brokering_outcome_name(metrics::Series s) {
  switch (s) {
    case metrics::Series::brokering_answered: return "answered";
    case metrics::Series::brokering_unanswered: return "unanswered";
    case metrics::Series::brokering_target_offline: return "target_offline";
    case metrics::Series::brokering_target_unreachable: return "target_unreachable";
    default: return "abandoned";
  }
}
}  // namespace

boost::asio::ip::tcp::endpoint peer_of(ClientStream& stream) {
  error_code ec;
  auto peer = stream.tcp().remote_endpoint(ec);
  return ec ? boost::asio::ip::tcp::endpoint{} : peer;
}

void refused(ClientStream& stream, std::string_view text) {
  metrics::count_refusal(text);
  if (log::enabled(log::Level::info)) {
    const auto peer = peer_of(stream);
    log::event(log::Level::info, "refused", {{"peer", peer}, {"reason", text}});
  }
}

void rate_limited(Limited what) {
  metrics::count(what == Limited::connect ? metrics::Series::rate_limited_connect : metrics::Series::rate_limited_wake);
  log::summarised(log::Summary::request_rate_limited);
}

std::string_view ending_name(Ending e) {
  switch (e) {
    case Ending::closed: return "closed";
    case Ending::timed_out: return "timed_out";
    case Ending::write_failed: return "write_failed";
    case Ending::stopped: return "stopped";
  }
  return "closed";
}

Registration::Registration(ClientStream& stream, VelkId id, std::uint64_t generation)
    : id_(id), generation_(generation) {
  metrics::count(metrics::Series::registration_ok);
  if (log::enabled(log::Level::info)) {
    peer_ = peer_of(stream);
    log::event(log::Level::info, "registered", {{"velk", id_}, {"peer", peer_}, {"gen", generation_}});
  }
}

Registration::~Registration() {
  if (stop_requested()) ending_ = Ending::stopped;  // its stream was ended by the stop
  log::event(log::Level::info, "registration_ended",
             {{"velk", id_}, {"peer", peer_}, {"gen", generation_}, {"duration_ms", Clock::now() - since_},
              {"reason", ending_name(ending_)}});
}

Brokering::Brokering(ClientStream& stream, VelkId target, const SessionToken& token)
    : target_(target), token_(token) {
  if (log::enabled(log::Level::info)) peer_ = peer_of(stream);
}

Brokering::~Brokering() { finish(); }

void Brokering::finish() {
  if (finished_) return;
  finished_ = true;
  metrics::count(outcome_);
  log::event(log::Level::info, "brokering",
             {{"peer", peer_}, {"target", target_}, {"outcome", brokering_outcome_name(outcome_)},
              {"ms", Clock::now() - since_}, {"token", token_}});
}

Relay::Relay(ClientStream& requester, ClientStream& joiner, const SessionToken& token)
    : token_(token), tls_(requester.is_tls()) {
  SessionRoster::keep_through_stop(requester);
  if (log::enabled(log::Level::info)) {
    const auto from = peer_of(requester);
    const auto to = peer_of(joiner);
    log::event(log::Level::info, "relay_started",
               {{"token", token_}, {"requester", from}, {"joiner", to}, {"transport", tls_ ? "tls" : "tcp"}});
  }
}

Relay::~Relay() {
  const bool failed = static_cast<bool>(outcome_.error);
  metrics::count(failed ? metrics::Series::relay_failed : metrics::Series::relay_completed);
  metrics::add(tls_ ? metrics::Series::relayed_bytes_tls : metrics::Series::relayed_bytes_tcp,
               outcome_.up + outcome_.down);
  if (!log::enabled(log::Level::info)) return;
  const std::string reason = failed ? outcome_.error.message() : "completed";
  log::event(log::Level::info, "relay_ended",
             {{"token", token_}, {"bytes_up", outcome_.up}, {"bytes_down", outcome_.down},
              {"duration_ms", Clock::now() - since_}, {"reason", reason}});
}

}  // namespace zantvelk::road_events
