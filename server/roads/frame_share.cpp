#include "server/roads/frame_share.hpp"

#include <boost/asio/post.hpp>

#include "server/net/source_address.hpp"

namespace zantvelk {

FrameBudget::Source FrameShare::source() { return source_of(stream_); }

void FrameShare::evict_soon(FrameBudget& budget, FrameBudget::FrameId frame) {
  // Only posts: the budget's lock is held, and the connection is touched only
  // on its own worker, where it also ends. The budget (the server state's)
  // outlives the workers' queued work.
  asio::post(stream_.get_executor(), [&budget, frame] { budget.evict_if_held(frame); });
}

void FrameShare::evicted(FrameBudget&) {
  // Both halves: the pending read ends at once and the session with it, which
  // gives the frame back.
  observer_.frame_budget_closed(stream_, FrameBudget::Stop::pressure);  // before the end: the peer is still known
  stream_.shutdown_both();
}

void FrameShare::stopped(FrameBudget&, FrameBudget::Stop why) { observer_.frame_budget_closed(stream_, why); }

}  // namespace zantvelk
