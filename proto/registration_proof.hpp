#pragma once
// A Velk's proof of identity at registration: its nine-digit ID follows from its
// Ed25519 public key, and a fresh signature over a fixed payload shows it holds the
// private half. Pure computation: no shared state, no lock, no clock (except
// wall_clock_seconds, kept apart so the freshness rule stays a pure function).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/packet.hpp"

namespace zantvelk {

// Prefix of the signed registration payload.
inline constexpr std::string_view REGISTRATION_CONTEXT = "zantvelk-reg-v1:";
// Seconds a registration timestamp may lie behind or ahead of the server clock.
inline constexpr std::uint64_t REGISTRATION_TIME_WINDOW = 300;

inline constexpr VelkId MIN_VELK_ID = 100000000;
inline constexpr VelkId MAX_VELK_ID = 999999999;

// The Velk ID of a key: SHA-256 of the 32 key bytes, its first 8 bytes read
// big-endian, modulo 900000000, plus 100000000.
VelkId derive_velk_id(const PublicKey& public_key);

// The exact bytes a Velk signs: REGISTRATION_CONTEXT, the ID in decimal, ':', the
// timestamp in decimal. Held inline (at most 47 bytes), so building it allocates nothing.
class RegistrationPayload {
 public:
  RegistrationPayload(VelkId velk_id, std::uint64_t timestamp);
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), size_};
  }
  std::string_view text() const { return {text_.data(), size_}; }

 private:
  static constexpr std::size_t CAPACITY = REGISTRATION_CONTEXT.size() + 10 + 1 + 20;
  std::array<char, CAPACITY> text_{};
  std::size_t size_ = 0;
};

enum class ProofFailure : std::uint8_t {
  VelkIdMismatch,    // the ID is not the one derived from the key
  InvalidPublicKey,  // not a usable Ed25519 public key
  InvalidSignature,  // the signature does not verify over the payload
};

// "velk ID does not match public key", "invalid Ed25519 public key" or
// "invalid Ed25519 signature".
std::string_view proof_failure_reason(ProofFailure failure);

// Whether the key is one this server verifies against: a canonical RFC 8032 point
// encoding (y < p, x = 0 only with the sign bit clear, x^2 a square) that is not
// one of the eight points of small order. For a small-order key, [k]A is one of
// eight points whatever k is, so anyone can produce a signature that verifies on
// any message; such a key proves nothing and is refused.
bool ed25519_public_key_usable(const PublicKey& public_key);

// Ed25519 verification as RFC 8032 section 5.1.7 describes it, without the
// cofactor: S < L, [S]B = R + [k]A, and the encoding of the computed point must be
// byte-for-byte the R of the signature. Refuses unusable keys first (see above).
Result<void, ProofFailure> verify_ed25519(const PublicKey& public_key,
                                          std::span<const std::uint8_t> message,
                                          const Signature& signature);

// The registration proof, in this order: the ID must be the key's derived ID, the
// key must be usable, and the signature must verify over RegistrationPayload(velk_id,
// timestamp). Cheap enough for every registration; reads no shared state.
Result<void, ProofFailure> verify_registration_proof(VelkId velk_id, const PublicKey& public_key,
                                                     std::uint64_t timestamp,
                                                     const Signature& signature);

// Whole seconds since the Unix epoch; a clock set before 1970 reads 0.
std::uint64_t wall_clock_seconds();

// Whether a registration timestamp is fresh at wall-clock time `now`: never for 0,
// otherwise when it lies at most `window` seconds from `now` in either direction.
constexpr bool timestamp_fresh(std::uint64_t timestamp, std::uint64_t now,
                               std::uint64_t window = REGISTRATION_TIME_WINDOW) {
  if (timestamp == 0) return false;  // the message carried no signature tail
  const std::uint64_t diff = timestamp > now ? timestamp - now : now - timestamp;
  return diff <= window;
}

}  // namespace zantvelk
