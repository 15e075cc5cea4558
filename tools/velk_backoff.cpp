/*
 * Works out the pause before each retry: by default the steps are 1, 2, 4, 8 and then 15 s, and a
 * 4 s step gives 2 to 4 s.
 */
#include "tools/velk_backoff.hpp"

#include <algorithm>

namespace zantvelk::velk {

std::chrono::milliseconds Backoff::next() {
  const auto step = std::min(step_, policy_.cap);
  step_ = std::min(step * 2, policy_.cap);
  // A negative jitter would put the lower bound of the distribution above its upper one.
  const double jitter = std::clamp(policy_.jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> share(1.0 - jitter, 1.0);
  const auto pause = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(step.count()) * share(rng_));
  return std::chrono::milliseconds(std::clamp<std::chrono::milliseconds::rep>(pause, 0, step.count()));
}

}  // namespace zantvelk::velk
