#include "server/state/relay_access.hpp"

#include <array>
#include <cstdint>

#include <openssl/sha.h>

namespace zantvelk {

namespace {

using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// Hides the accumulated value from the optimiser, so it cannot prove the result
// early and leave the loop at the first difference.
inline void opaque(std::uint8_t& v) { asm volatile("" : "+r"(v)); }

}  // namespace

bool relay_key_accepted(const std::optional<std::string>& configured, std::string_view presented) {
  if (!configured || configured->empty()) return true;
  const Digest want = sha256(*configured);
  const Digest got = sha256(presented);
  std::uint8_t diff = configured->size() != presented.size() ? 1 : 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<std::uint8_t>(want[i] ^ got[i]);
    opaque(diff);
  }
  return diff == 0;
}

}  // namespace zantvelk
