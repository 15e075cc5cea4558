#include "server/ops/road_events.hpp"

#include <mutex>

#include <absl/container/flat_hash_set.h>

namespace zantvelk::road_events {

namespace {

// The relays running now, while the log is on: what a stop that cuts them names.
struct LiveRelays {
  std::mutex mutex;
  absl::flat_hash_set<Relay*> relays;
};
LiveRelays& live_relays() {
  static auto* live = new LiveRelays;  // never destroyed: relays may end during exit
  return *live;
}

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
  return stream.peer_endpoint().value_or(boost::asio::ip::tcp::endpoint{});
}

void refused(ClientStream& stream, std::string_view text) {
  metrics::count_refusal(text);
  if (log::enabled(log::Level::info)) {
    const auto peer = peer_of(stream);
    log::event(log::Level::info, "refused", {{"peer", peer}, {"reason", text}});
  }
}

void rate_limited(const ClientStream& stream, Limited what) {
  metrics::count(what == Limited::connect ? metrics::Series::rate_limited_connect : metrics::Series::rate_limited_wake);
  if (!log::summary_enabled(log::Summary::request_rate_limited)) return;
  const auto peer = stream.peer_endpoint();
  if (!peer) return log::summarised(log::Summary::request_rate_limited);
  log::summarised(log::Summary::request_rate_limited, *peer, what == Limited::connect ? "connect" : "wake");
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
  const auto took = Clock::now() - since_;
  // Only a brokering that ran its course: the others end at once and say
  // nothing of how long brokering takes.
  if (outcome_ == metrics::Series::brokering_answered || outcome_ == metrics::Series::brokering_unanswered) {
    metrics::observe(metrics::Histogram::brokering_seconds, took);
  }
  log::event(log::Level::info, "brokering",
             {{"peer", peer_}, {"target", target_}, {"outcome", brokering_outcome_name(outcome_)},
              {"ms", took}, {"token", token_}});
}

Relay::Relay(ClientStream& requester, ClientStream& joiner, const SessionToken& token)
    : token_(token),
      tls_(requester.is_tls()),
      total_(tls_ ? metrics::Series::relayed_bytes_tls : metrics::Series::relayed_bytes_tcp),
      up_(tls_ ? metrics::Series::relay_bytes_tls_up : metrics::Series::relay_bytes_tcp_up),
      down_(tls_ ? metrics::Series::relay_bytes_tls_down : metrics::Series::relay_bytes_tcp_down) {
  if (log::enabled(log::Level::info)) {
    const auto from = peer_of(requester);
    const auto to = peer_of(joiner);
    log::event(log::Level::info, "relay_started",
               {{"token", token_}, {"requester", from}, {"joiner", to}, {"transport", tls_ ? "tls" : "tcp"}});
    LiveRelays& live = live_relays();
    std::lock_guard lock(live.mutex);
    live.relays.insert(this);
    listed_ = true;
  }
}

Relay::~Relay() {
  if (listed_) {
    LiveRelays& live = live_relays();
    std::lock_guard lock(live.mutex);
    live.relays.erase(this);
  }
  const bool failed = static_cast<bool>(outcome_.error);
  metrics::count(failed ? metrics::Series::relay_failed : metrics::Series::relay_completed);
  metrics::observe(metrics::Histogram::relay_seconds, Clock::now() - since_);
  if (!log::enabled(log::Level::info)) return;
  const std::string reason = failed ? outcome_.error.message() : "completed";
  log::event(log::Level::info, "relay_ended",
             {{"token", token_}, {"bytes_up", outcome_.up}, {"bytes_down", outcome_.down},
              {"duration_ms", Clock::now() - since_}, {"reason", reason}});
}

void log_cut_relays() {
  LiveRelays& live = live_relays();
  // Held while writing: a relay that ends meanwhile waits to leave the list, so
  // none is read after it is gone.
  std::lock_guard lock(live.mutex);
  for (const Relay* relay : live.relays) {
    log::event(log::Level::info, "relay_ended",
               {{"token", relay->token_},
                {"bytes_up", relay->bytes_up_.load(std::memory_order_relaxed)},
                {"bytes_down", relay->bytes_down_.load(std::memory_order_relaxed)},
                {"duration_ms", Clock::now() - relay->since_},
                {"reason", "cut"}});
  }
}

}  // namespace zantvelk::road_events
