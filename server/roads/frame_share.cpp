#include "server/roads/frame_share.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/post.hpp>

#include "server/net/source_address.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk {

namespace {

// The summary line names the heaviest sources as they were at a closure; they
// are looked up at most once a second, however many connections are closed.
void report(FrameBudget& budget, FrameBudget::Stop why) {
  switch (why) {
    case FrameBudget::Stop::share: metrics::count(metrics::Series::frame_budget_share); break;
    case FrameBudget::Stop::pressure: metrics::count(metrics::Series::frame_budget_pressure); break;
    case FrameBudget::Stop::full: metrics::count(metrics::Series::frame_budget_full); break;
  }
  if (!log::enabled(log::summary_level(log::Summary::frame_budget_closed))) return;
  static std::atomic<std::int64_t> last_lookup{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = last_lookup.load(std::memory_order_relaxed);
  if (now - last >= 1000 && last_lookup.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    std::string heaviest;
    for (const auto& [source, bytes] : budget.heaviest(3)) {
      if (!heaviest.empty()) heaviest += ',';
      heaviest += source_text(source);
      heaviest += ':';
      heaviest += std::to_string(bytes);
    }
    log::summarised_text(log::Summary::frame_budget_closed, heaviest);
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
  error_code ignored;
  stream_.tcp().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);  // best effort: may be gone
  report(budget, FrameBudget::Stop::pressure);
}

void FrameShare::stopped(FrameBudget& budget, FrameBudget::Stop why) { report(budget, why); }

}  // namespace zantvelk
