#pragma once
// A connection's part in the shared frame budget (proto/frame_budget.hpp): it
// tells the budget the connection's source, closes the connection on its own
// worker when the budget evicts its frame, and reports what the budget closes
// to the roads' observer (the operator's zantvelk_frame_budget_closed_total,
// and a summarised log line naming the heaviest sources).

#include "proto/frame_budget.hpp"
#include "server/net/client_stream.hpp"
#include "server/roads/road_observer.hpp"

namespace zantvelk {

class FrameShare final : public FrameBudget::Member {
 public:
  // Declare the share before the reader that uses it. It is part of every
  // session's frame, registered Velks' included, so it holds only the stream
  // and whom to tell.
  FrameShare(ClientStream& stream, RoadObserver& observer) : stream_(stream), observer_(observer) {}
  FrameShare(const FrameShare&) = delete;
  FrameShare& operator=(const FrameShare&) = delete;

  FrameBudget::Source source() override;
  void evict_soon(FrameBudget& budget, FrameBudget::FrameId frame) override;
  void evicted(FrameBudget& budget) override;
  void stopped(FrameBudget& budget, FrameBudget::Stop why) override;

 private:
  ClientStream& stream_;
  RoadObserver& observer_;
};

}  // namespace zantvelk
