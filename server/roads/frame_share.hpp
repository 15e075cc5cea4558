#pragma once
// A connection's part in the shared frame budget (proto/frame_budget.hpp): it
// tells the budget the connection's source, closes the connection on its own
// worker when the budget evicts its frame, and reports what the budget closes
// (zantvelk_frame_budget_closed_total, and a summarised log line naming the
// heaviest sources).

#include <memory>

#include "proto/frame_budget.hpp"
#include "server/net/client_stream.hpp"

namespace zantvelk {

class FrameShare final : public FrameBudget::Member {
 public:
  // `budget_owner` keeps the budget alive for an eviction posted to the
  // connection's worker. Declare the share before the reader that uses it.
  FrameShare(ClientStream& stream, FrameBudget& budget, std::shared_ptr<const void> budget_owner)
      : stream_(stream), budget_(budget), budget_owner_(std::move(budget_owner)) {}
  FrameShare(const FrameShare&) = delete;
  FrameShare& operator=(const FrameShare&) = delete;

  FrameBudget::Source source() override;
  void evict_soon(FrameBudget& budget, std::uint64_t frame) override;
  void evicted() override;
  void stopped(FrameBudget::Stop why) override;

 private:
  ClientStream& stream_;
  FrameBudget& budget_;
  std::shared_ptr<const void> budget_owner_;
};

}  // namespace zantvelk
