#include "server/state/request_rate.hpp"

#include <algorithm>

namespace zantvelk {

namespace {
constexpr std::int64_t MICRO = 1'000'000;
using Clock = MonoClock;
}  // namespace

std::int64_t tokens_at(const TokenBucket& bucket, const TokenRate& rate, Clock::time_point now) {
  const std::int64_t full = rate.burst * MICRO;
  if (now <= bucket.at) return std::min(bucket.micro, full);
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - bucket.at).count();
  // Past the time a bucket takes to fill from empty it is full, whatever it held:
  // this also keeps the product below from overflowing.
  const std::int64_t fill_ns = rate.per_second > 0 ? rate.burst * 1'000'000'000 / rate.per_second + 1 : 0;
  if (rate.per_second > 0 && elapsed >= fill_ns) return full;
  // nanoseconds x tokens per second / 1000 = millionths of a token, exactly.
  return std::min(full, bucket.micro + elapsed * rate.per_second / 1000);
}

RequestRateLimits request_rate_limits(std::int64_t source, std::int64_t target) {
  RequestRateLimits limits;
  if (source == 0 && target == 0) {
    limits.unlimited = true;
  } else {
    limits.source = {source, 2 * source};
    limits.target = {target, 2 * target};
  }
  return limits;
}

void RequestRate::set_limits(const Limits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
  sources_.clear();
  targets_.clear();
}

template <class Table>
void RequestRate::forget_full(Table& table, const TokenRate& rate, Clock::time_point now) {
  absl::erase_if(table, [&](const auto& entry) { return tokens_at(entry.second, rate, now) >= rate.burst * MICRO; });
}

template <class Table, class Key>
TokenBucket* RequestRate::find_or_make(Table& table, const Key& key, const TokenRate& rate, Clock::time_point& swept,
                                       Clock::time_point now) {
  if (auto it = table.find(key); it != table.end()) return &it->second;
  if (table.size() >= limits_.entries) {
    if (swept != Clock::time_point{} && now - swept < std::chrono::seconds(1)) return nullptr;
    swept = now;
    forget_full(table, rate, now);
    if (table.size() >= limits_.entries) return nullptr;
  }
  return &table.emplace(key, TokenBucket{rate.burst * MICRO, now}).first->second;
}

bool RequestRate::admit(const SourceKey& source, VelkId target, std::int64_t target_cost, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (limits_.unlimited) return true;
  // Looked up (and made) before either is charged: a table that has no room
  // for a new bucket refuses the request, which so charges nobody.
  TokenBucket* from = find_or_make(sources_, source, limits_.source, sources_swept_, now);
  if (!from) return false;
  TokenBucket* to = find_or_make(targets_, target, limits_.target, targets_swept_, now);
  if (!to) return false;
  const std::int64_t have_from = tokens_at(*from, limits_.source, now);
  const std::int64_t have_to = tokens_at(*to, limits_.target, now);
  if (have_from < MICRO || have_to < target_cost * MICRO) return false;
  *from = TokenBucket{have_from - MICRO, std::max(now, from->at)};
  *to = TokenBucket{have_to - target_cost * MICRO, std::max(now, to->at)};
  return true;
}

std::size_t RequestRate::sources() {
  std::lock_guard lock(mutex_);
  return sources_.size();
}

std::size_t RequestRate::targets() {
  std::lock_guard lock(mutex_);
  return targets_.size();
}

}  // namespace zantvelk
