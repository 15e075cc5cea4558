#pragma once
// Every time limit of the server in one value. Production uses the defaults;
// tests shrink them.

#include <chrono>

namespace zantvelk {

using namespace std::chrono_literals;

struct Timeouts {
  std::chrono::milliseconds first_message = 10s;        // FIRST_MESSAGE_TIMEOUT
  std::chrono::milliseconds registered_idle = 120s;     // REGISTERED_IDLE_TIMEOUT (also bounds each queued write)
  std::chrono::milliseconds requester_report = 3s;      // REQUESTER_REPORT_TIMEOUT
  std::chrono::milliseconds target_answer = 3s;         // TARGET_ANSWER_TIMEOUT
  std::chrono::milliseconds fallback_request = 6s;      // requester's FallbackRelayRequest
  std::chrono::milliseconds relay_handover = 15s;       // joiner's connection after RelayInvite
  std::chrono::milliseconds tls_handshake = 10s;        // TLS_HANDSHAKE_TIMEOUT
  std::chrono::seconds registration_window = 300s;      // REGISTRATION_TIME_WINDOW (wall clock)
};

}  // namespace zantvelk
