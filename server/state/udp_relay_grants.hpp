#pragma once
// Session tokens that may open a UDP relay session, with their issue time.
// Written by the brokering (under the state lock, then this lock); read and purged
// by the UDP service, which takes only this lock.

#include <chrono>
#include <memory>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "proto/session_token.hpp"

namespace zantvelk {

using MonoClock = std::chrono::steady_clock;

struct UdpRelayGrants {
  std::mutex mutex;
  absl::flat_hash_map<SessionToken, MonoClock::time_point> issued_at;
};

using UdpRelayGrantsHandle = std::shared_ptr<UdpRelayGrants>;

}  // namespace zantvelk
