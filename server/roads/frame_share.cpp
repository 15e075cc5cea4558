#include "server/roads/frame_share.hpp"

#include <string_view>

#include <boost/asio/post.hpp>

#include "server/net/source_address.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk {

namespace {

std::string_view reason_name(FrameBudget::Stop why) {
  switch (why) {
    case FrameBudget::Stop::share: return "share";
    case FrameBudget::Stop::pressure: return "pressure";
    case FrameBudget::Stop::full: return "full";
  }
  return "full";
}

// The summary line's `top` names the addresses whose connections were closed
// most: those that held the frames.
void report(const ClientStream& stream, FrameBudget::Stop why) {
  switch (why) {
    case FrameBudget::Stop::share: metrics::count(metrics::Series::frame_budget_share); break;
    case FrameBudget::Stop::pressure: metrics::count(metrics::Series::frame_budget_pressure); break;
    case FrameBudget::Stop::full: metrics::count(metrics::Series::frame_budget_full); break;
  }
  if (!log::summary_enabled(log::Summary::frame_budget_closed)) return;
  const auto peer = stream.peer_endpoint();
  if (peer) {
    log::summarised(log::Summary::frame_budget_closed, *peer, reason_name(why));
  } else {
    log::summarised(log::Summary::frame_budget_closed);
  }
}

}  // namespace

FrameBudget::Source FrameShare::source() { return source_of(stream_); }

void FrameShare::evict_soon(FrameBudget& budget, FrameBudget::FrameId frame) {
  // Only posts: the budget's lock is held, and the connection is touched only
  // on its own worker, where it also ends. The budget (the server state's)
  // outlives the workers' queued work.
  asio::post(stream_.get_executor(), [&budget, frame] { budget.evict_if_held(frame); });
}

void FrameShare::evicted(FrameBudget& budget) {
  // Both halves: the pending read ends at once and the session with it, which
  // gives the frame back.
  report(stream_, FrameBudget::Stop::pressure);  // before the end: the peer is still known
  stream_.shutdown_both();
}

void FrameShare::stopped(FrameBudget&, FrameBudget::Stop why) { report(stream_, why); }

}  // namespace zantvelk
