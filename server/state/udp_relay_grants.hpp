#pragma once
// Session tokens that may open a UDP relay session, with their issue time.
// Written by the brokering (under the state lock, then this lock); read and purged
// by the UDP service, which takes only this lock, or, when the server runs
// without UDP, by a timer (start_grant_expiry) that purges by the same rule.
//
// Grants are kept in issue order as well as by token, so a purge walks only
// the grants that have expired and stops at the first one that has not: its
// cost is what it removes, however many grants are outstanding.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "proto/session_token.hpp"
#include "server/net/runtime_clock.hpp"
#include "server/net/task_group.hpp"

namespace zantvelk {

using namespace std::chrono_literals;

inline constexpr MonoClock::duration UDP_GRANT_LIFETIME = 180s;

// How often the timer purges when there is no UDP service to do it.
inline constexpr MonoClock::duration GRANT_EXPIRY_PERIOD = 10s;

class UdpRelayGrants {
 public:
  // Sets the grant for `token` to `now`, inserting or renewing it.
  void grant(const SessionToken& token, MonoClock::time_point now);

  // When `token` was granted, or nothing.
  std::optional<MonoClock::time_point> issued_at(const SessionToken& token);

  // Removes every grant that is UDP_GRANT_LIFETIME old or older at `now`;
  // returns how many.
  std::size_t purge_expired(MonoClock::time_point now);

  std::size_t size();

 private:
  struct Issued {
    SessionToken token;
    MonoClock::time_point at;
  };

  std::mutex mutex_;
  absl::flat_hash_map<SessionToken, MonoClock::time_point> issued_at_;
  // Oldest first. A record whose token was renewed later is stale; it is
  // dropped when its turn comes.
  std::deque<Issued> order_;
};

using UdpRelayGrantsHandle = std::shared_ptr<UdpRelayGrants>;

// Purges `grants` every `period` of the runtime clock, as a task of `tasks`
// (until the group is cancelled).
void start_grant_expiry(TaskGroup& tasks, UdpRelayGrantsHandle grants,
                        MonoClock::duration period = GRANT_EXPIRY_PERIOD);

}  // namespace zantvelk
