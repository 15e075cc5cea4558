#pragma once
// The one shared server state. Sessions meet only here.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/udp_relay_grants.hpp"

namespace zantvelk {

class ServerState {
 public:
  explicit ServerState(std::optional<std::string> relay_key) : relay_key_(std::move(relay_key)) {}

  // The handle the UDP service shares; taken under the state lock.
  UdpRelayGrantsHandle udp_relay_grants() {
    std::lock_guard lock(mutex_);
    return udp_relay_grants_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> relay_key_;
  UdpRelayGrantsHandle udp_relay_grants_ = std::make_shared<UdpRelayGrants>();
};

}  // namespace zantvelk
