#include "proto/registration_proof.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ed25519_model.hpp"
#include "tests/support/rfc8032_vectors.hpp"

namespace zantvelk {

void PrintTo(ProofFailure f, std::ostream* os) { *os << proof_failure_reason(f); }

namespace {

using test::Bn;
using test::Bytes32;
using test::Bytes64;
using test::bytes32_from_hex;
using test::bytes64_from_hex;
using test::bytes_from_hex;
using test::Ed25519Model;
using test::openssl_verifies;
using test::Point;

constexpr std::uint64_t T0 = 1700000000;

const Ed25519Model& curve() {
  static const Ed25519Model model;
  return model;
}

std::optional<ProofFailure> failure(const Result<void, ProofFailure>& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

Bn plus(const Bn& a, const Bn& b) {
  Bn r;
  BN_add(r.get(), a.get(), b.get());
  return r;
}
Bn minus(const Bn& a, const Bn& b) {
  Bn r;
  BN_sub(r.get(), a.get(), b.get());
  return r;
}

Bn scalar_of(const Bytes64& sig) { return Bn::from_le(std::span(sig).subspan(32)); }

Bytes64 signature(const Bytes32& r, const Bn& s) {
  Bytes64 sig{};
  const Bytes32 s_bytes = s.to_le32();
  std::copy(r.begin(), r.end(), sig.begin());
  std::copy(s_bytes.begin(), s_bytes.end(), sig.begin() + 32);
  return sig;
}

Bytes64 with_scalar(const Bytes64& sig, const Bn& s) {
  Bytes32 r{};
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  return signature(r, s);
}

Bytes32 key_with_sign_bit(Bytes32 key) {
  key[31] |= 0x80;
  return key;
}

std::uint64_t low_bits(const Bn& k, unsigned modulus) { return BN_mod_word(k.get(), modulus); }

// For a key A of order dividing 8, [k]A vanishes whenever k = 0 mod 8, and then
// R = -B, S = L - 1 satisfies [S]B = R + [k]A: a valid-looking registration for a
// key nobody holds. Searches the timestamps for such a k.
struct Forgery {
  VelkId velk_id;
  std::uint64_t timestamp;
  Bytes64 signature;
};
std::optional<Forgery> forge_registration(const Bytes32& key) {
  const Bytes32 r = curve().encode(curve().neg(curve().base()));
  const Bn s = minus(curve().order(), Bn(1));
  const VelkId id = derive_velk_id(key);
  for (std::uint64_t ts = T0; ts < T0 + 512; ++ts) {
    const RegistrationPayload payload(id, ts);
    if (low_bits(curve().hash_mod_l({r, key, payload.bytes()}), 8) == 0) return Forgery{id, ts, signature(r, s)};
  }
  return std::nullopt;
}

// --- Velk ID and payload ---------------------------------------------------------

TEST(VelkId, DerivedFromSha256OfKey) {
  struct Case {
    const char* key;
    VelkId id;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", 761709175},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 390274913},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", 673033535},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 230210655},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(derive_velk_id(bytes32_from_hex(c.key)), c.id);
  }
}

TEST(VelkId, AlwaysNineDigits) {
  for (int i = 0; i < 32; ++i) {
    const test::OpenSslSigner signer;
    const VelkId id = derive_velk_id(signer.public_key());
    EXPECT_GE(id, MIN_VELK_ID);
    EXPECT_LE(id, MAX_VELK_ID);
  }
}

TEST(RegistrationPayload, ContextIdColonTimestampInDecimal) {
  const RegistrationPayload example(761709175, 1700000000);
  EXPECT_EQ(example.text(), "zantvelk-reg-v1:761709175:1700000000");
  EXPECT_EQ(example.bytes().size(), 36u);
  EXPECT_EQ(RegistrationPayload(100000000, 1).text(), "zantvelk-reg-v1:100000000:1");
  EXPECT_EQ(RegistrationPayload(std::numeric_limits<VelkId>::max(), std::numeric_limits<std::uint64_t>::max()).text(),
            "zantvelk-reg-v1:4294967295:18446744073709551615");
}

// --- Ed25519 as such ---------------------------------------------------------------

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : test::RFC8032_VECTORS) {
    SCOPED_TRACE(std::string(v.name));
    const Bytes32 seed = bytes32_from_hex(v.seed);
    const Bytes32 key = bytes32_from_hex(v.public_key);
    const std::vector<std::uint8_t> message = bytes_from_hex(v.message);
    const Bytes64 sig = bytes64_from_hex(v.signature);

    // The fixtures are what both OpenSSL and the model compute.
    const test::OpenSslSigner signer(seed);
    EXPECT_EQ(signer.public_key(), key);
    EXPECT_EQ(signer.sign(message), sig);
    EXPECT_EQ(curve().sign(seed, message), sig);

    EXPECT_EQ(failure(verify_ed25519(key, message, sig)), std::nullopt);
    EXPECT_TRUE(ed25519_public_key_usable(key));

    for (int bit : {0, 255, 256, 400, 507}) {
      SCOPED_TRACE("signature bit " + std::to_string(bit));
      Bytes64 bad = sig;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_EQ(failure(verify_ed25519(key, message, bad)), ProofFailure::InvalidSignature);
    }
    std::vector<std::uint8_t> other = message;
    if (other.empty()) other.push_back(0); else other.back() ^= 1;
    EXPECT_EQ(failure(verify_ed25519(key, other, sig)), ProofFailure::InvalidSignature);
  }
}

TEST(Ed25519, ScalarAtOrAboveGroupOrderRefused) {
  const auto& v = test::RFC8032_VECTORS[1];
  const Bytes32 key = bytes32_from_hex(v.public_key);
  const std::vector<std::uint8_t> message = bytes_from_hex(v.message);
  const Bytes64 sig = bytes64_from_hex(v.signature);
  const Bn s = scalar_of(sig);
  const Bn& l = curve().order();
  struct Case {
    const char* name;
    Bn s;
  } cases[] = {
      {"S + L (same point, non-canonical scalar)", plus(s, l)},
      {"S + 2L", plus(plus(s, l), l)},
      {"S = L", l},
      {"S = L - 1", minus(l, Bn(1))},
      {"S = 0", Bn(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(verify_ed25519(key, message, with_scalar(sig, c.s))), ProofFailure::InvalidSignature);
  }
}

// With the identity as key, [k]A vanishes: R = -B, S = L - 1 and R = identity,
// S = 0 verify on any message. OpenSSL on its own takes them, which pins down its
// scalar bound exactly (L - 1 passes, L and 2L - 1 do not) and shows why such keys
// are refused before it is asked.
TEST(Ed25519, OpenSslAloneAcceptsIdentityKeyForgeries) {
  const Bytes32 identity = curve().encode(curve().identity());
  const Bytes32 minus_b = curve().encode(curve().neg(curve().base()));
  const Bn& l = curve().order();
  const auto message = test::as_bytes("any message at all");

  EXPECT_TRUE(openssl_verifies(identity, message, signature(minus_b, minus(l, Bn(1)))));
  EXPECT_FALSE(openssl_verifies(identity, message, signature(minus_b, minus(plus(l, l), Bn(1)))));
  EXPECT_TRUE(openssl_verifies(identity, message, signature(identity, Bn(0))));
  EXPECT_FALSE(openssl_verifies(identity, message, signature(identity, l)));

  EXPECT_EQ(failure(verify_ed25519(identity, message, signature(minus_b, minus(l, Bn(1))))),
            ProofFailure::InvalidPublicKey);
  EXPECT_EQ(failure(verify_ed25519(identity, message, signature(identity, Bn(0)))), ProofFailure::InvalidPublicKey);
}

// The forged registration under `key` verifies with OpenSSL alone, and is still
// refused, as a key.
void expect_forgery_refused_as_key(const Bytes32& key) {
  const auto forged = forge_registration(key);
  ASSERT_TRUE(forged.has_value());
  const RegistrationPayload payload(forged->velk_id, forged->timestamp);
  EXPECT_TRUE(openssl_verifies(key, payload.bytes(), forged->signature));
  EXPECT_EQ(failure(verify_registration_proof(forged->velk_id, key, forged->timestamp, forged->signature)),
            ProofFailure::InvalidPublicKey);
  EXPECT_FALSE(ed25519_public_key_usable(key));
}

// --- keys ---------------------------------------------------------------------------

TEST(RegistrationProof, SmallOrderKeysRefusedThoughForgeriesVerify) {
  const std::vector<Bytes32> keys = curve().small_order_encodings();
  ASSERT_EQ(std::set<Bytes32>(keys.begin(), keys.end()).size(), 8u);
  for (const Bytes32& key : keys) {
    SCOPED_TRACE(testing::PrintToString(key));
    // A canonical encoding of a point of order dividing 8.
    const auto point = curve().decode(key);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(curve().mul(Bn(8), *point), curve().identity());

    expect_forgery_refused_as_key(key);
  }
}

// Encodings that RFC 8032 rejects but OpenSSL's decoder takes: y of p or more
// (reduced mod p) and x = 0 with the sign bit set. Each names a small-order point,
// so the forgery above goes through OpenSSL under it.
TEST(RegistrationProof, NonCanonicalKeyEncodingsRefused) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"identity, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"y = p - 1, sign bit set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p, sign bit set", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1, sign bit set", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes32 key = bytes32_from_hex(c.key);
    EXPECT_FALSE(curve().decode(key).has_value());
    expect_forgery_refused_as_key(key);
  }
}

// y = p + 2 .. p + 18 are the other unreduced encodings; the reduced y = 2 .. 18
// are usable exactly when they lie on the curve.
TEST(RegistrationProof, UnreducedYRefusedWhereReducedYIsAKey) {
  const Bytes32 p = curve().p().to_le32();
  int on_curve = 0;
  for (unsigned long small = 2; small <= 18; ++small) {
    SCOPED_TRACE("y = p + " + std::to_string(small));
    const Bytes32 reduced = Bn(small).to_le32();
    const Bytes32 unreduced = plus(curve().p(), Bn(small)).to_le32();
    ASSERT_EQ(unreduced[31], p[31]);  // still within 255 bits
    const bool is_point = curve().decode(reduced).has_value();
    on_curve += is_point;
    EXPECT_EQ(ed25519_public_key_usable(reduced), is_point);
    for (const Bytes32& key : {unreduced, key_with_sign_bit(unreduced)}) {
      EXPECT_FALSE(ed25519_public_key_usable(key));
      EXPECT_EQ(failure(verify_ed25519(key, test::as_bytes("m"), Bytes64{})), ProofFailure::InvalidPublicKey);
    }
  }
  EXPECT_GT(on_curve, 0);
}

// About half of all y have no x. OpenSSL's decoder refuses those itself; the
// reason given must still be the key, not the signature.
TEST(RegistrationProof, YWithoutCurvePointRefusedAsKey) {
  const auto message = test::as_bytes("zantvelk-reg-v1:761709175:1700000000");
  const Bytes64 sig = bytes64_from_hex(test::RFC8032_VECTORS[0].signature);
  std::vector<Bytes32> candidates;
  for (unsigned long y = 2; y < 40; ++y) candidates.push_back(Bn(y).to_le32());
  for (unsigned long below = 2; below < 20; ++below) candidates.push_back(minus(curve().p(), Bn(below)).to_le32());
  int with_point = 0, without_point = 0;
  for (const Bytes32& y : candidates) {
    for (const Bytes32& key : {y, key_with_sign_bit(y)}) {
      SCOPED_TRACE(testing::PrintToString(key));
      const bool is_point = curve().decode(key).has_value();
      (is_point ? with_point : without_point) += 1;
      EXPECT_EQ(ed25519_public_key_usable(key), is_point);
      EXPECT_EQ(failure(verify_ed25519(key, message, sig)),
                is_point ? ProofFailure::InvalidSignature : ProofFailure::InvalidPublicKey);
      if (!is_point) {
        EXPECT_FALSE(openssl_verifies(key, message, sig));
      }
    }
  }
  EXPECT_GT(with_point, 10);
  EXPECT_GT(without_point, 10);
}

// --- signatures crafted with the model -------------------------------------------------

class CraftedProof : public ::testing::Test {
 protected:
  const Ed25519Model& m = curve();
  const Ed25519Model::Expanded secret = m.expand(bytes32_from_hex(test::RFC8032_VECTORS[2].seed));
  const Point a_point = *m.decode(secret.public_key);
  const Point torsion = m.order8_point();
  const Bn nonce = Bn::from_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
};

// R carries a point of order 8: [8][S]B = [8](R + [k]A) holds, the equation
// without the cofactor does not.
TEST_F(CraftedProof, TorsionInROnlyHoldsWithCofactor) {
  const VelkId id = derive_velk_id(secret.public_key);
  const RegistrationPayload payload(id, T0);
  const Point r_point = m.add(m.mul(nonce, m.base()), torsion);
  const Bytes32 r = m.encode(r_point);
  const Bytes64 sig = m.craft(secret.a, secret.public_key, r, nonce, payload.bytes());

  const Bn k = m.hash_mod_l({r, secret.public_key, payload.bytes()});
  const Point lhs = m.mul(scalar_of(sig), m.base());
  const Point rhs = m.add(r_point, m.mul(k, a_point));
  ASSERT_FALSE(lhs == rhs);
  ASSERT_EQ(m.mul(Bn(8), lhs), m.mul(Bn(8), rhs));

  EXPECT_FALSE(openssl_verifies(secret.public_key, payload.bytes(), sig));
  EXPECT_EQ(failure(verify_registration_proof(id, secret.public_key, T0, sig)), ProofFailure::InvalidSignature);
}

// A key with a small-order component, A' = A + T, is a usable key. With
// S = r + k a, [S]B = R + [k]A' - [k]T: the proof holds without the cofactor
// exactly when k = 0 mod 8, and only with it otherwise.
TEST_F(CraftedProof, MixedOrderKeyAcceptedWhenEquationHoldsWithoutCofactor) {
  const Bytes32 mixed = m.encode(m.add(a_point, torsion));
  ASSERT_TRUE(ed25519_public_key_usable(mixed));
  const VelkId id = derive_velk_id(mixed);
  const Bytes32 r = m.encode(m.mul(nonce, m.base()));

  bool saw_accepted = false, saw_refused = false;
  for (std::uint64_t ts = T0; ts < T0 + 256 && !(saw_accepted && saw_refused); ++ts) {
    const RegistrationPayload payload(id, ts);
    const bool torsion_vanishes = low_bits(m.hash_mod_l({r, mixed, payload.bytes()}), 8) == 0;
    if (torsion_vanishes ? saw_accepted : saw_refused) continue;
    SCOPED_TRACE("timestamp " + std::to_string(ts));
    const Bytes64 sig = m.craft(secret.a, mixed, r, nonce, payload.bytes());
    EXPECT_EQ(failure(verify_registration_proof(id, mixed, ts, sig)),
              torsion_vanishes ? std::nullopt : std::optional(ProofFailure::InvalidSignature));
    (torsion_vanishes ? saw_accepted : saw_refused) = true;
  }
  EXPECT_TRUE(saw_accepted);
  EXPECT_TRUE(saw_refused);
}

// With nonce 0, R is the identity: canonically 01 00..00. Two more byte strings
// name the same point (y = p + 1; x = 0 with the sign bit). R is compared as bytes,
// so a signature made with either is refused even though its equation holds.
TEST_F(CraftedProof, NonCanonicalRRefused) {
  const VelkId id = derive_velk_id(secret.public_key);
  const RegistrationPayload payload(id, T0);
  struct Case {
    const char* name;
    const char* r;
    bool accepted;
  } cases[] = {
      {"canonical identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes64 sig = m.craft(secret.a, secret.public_key, bytes32_from_hex(c.r), Bn(0), payload.bytes());
    EXPECT_EQ(failure(verify_registration_proof(id, secret.public_key, T0, sig)),
              c.accepted ? std::nullopt : std::optional(ProofFailure::InvalidSignature));
  }
}

// --- the registration proof with genuine keys -------------------------------------------

TEST(RegistrationProof, GenuineKeysAndTheirFaults) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("key " + std::to_string(i));
    const test::OpenSslSigner signer;
    const PublicKey key = signer.public_key();
    const VelkId id = derive_velk_id(key);
    const std::uint64_t ts = T0 + static_cast<std::uint64_t>(i);
    const Bytes64 sig = signer.sign(RegistrationPayload(id, ts).bytes());

    EXPECT_EQ(failure(verify_registration_proof(id, key, ts, sig)), std::nullopt);
    // Signed for the claimed (wrong) ID: only the ID check can fail.
    const Bytes64 sig_next = signer.sign(RegistrationPayload(id + 1, ts).bytes());
    EXPECT_EQ(failure(verify_registration_proof(id + 1, key, ts, sig_next)), ProofFailure::VelkIdMismatch);
    // Signed over another timestamp than the one sent.
    EXPECT_EQ(failure(verify_registration_proof(id, key, ts + 1, sig)), ProofFailure::InvalidSignature);
    EXPECT_EQ(failure(verify_registration_proof(id, key, ts - 1, sig)), ProofFailure::InvalidSignature);
    EXPECT_EQ(failure(verify_registration_proof(id, key, ts, Signature{})), ProofFailure::InvalidSignature);
  }
}

TEST(RegistrationProof, IdCheckedBeforeKey) {
  const Bytes32 unreduced = bytes32_from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto forged = forge_registration(unreduced);
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ(failure(verify_registration_proof(forged->velk_id + 1, unreduced, forged->timestamp, forged->signature)),
            ProofFailure::VelkIdMismatch);
  EXPECT_EQ(failure(verify_registration_proof(1, PublicKey{}, T0, Signature{})), ProofFailure::VelkIdMismatch);
}

TEST(RegistrationProof, ReasonTexts) {
  EXPECT_EQ(proof_failure_reason(ProofFailure::VelkIdMismatch), "velk ID does not match public key");
  EXPECT_EQ(proof_failure_reason(ProofFailure::InvalidPublicKey), "invalid Ed25519 public key");
  EXPECT_EQ(proof_failure_reason(ProofFailure::InvalidSignature), "invalid Ed25519 signature");
}

// --- freshness ---------------------------------------------------------------------------

TEST(TimestampFresh, WindowEdges) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t timestamp, now;
    bool fresh;
  } cases[] = {
      {"equal", T0, T0, true},
      {"300 behind", T0 - 300, T0, true},
      {"300 ahead", T0 + 300, T0, true},
      {"301 behind", T0 - 301, T0, false},
      {"301 ahead", T0 + 301, T0, false},
      {"zero never fresh", 0, 0, false},
      {"zero near clock", 0, 100, false},
      {"clock before 1970 reads 0", 300, 0, true},
      {"clock 0, 301", 301, 0, false},
      {"max timestamp, clock 0", MAX, 0, false},
      {"max both", MAX, MAX, true},
      {"1 with max clock", 1, MAX, false},
      {"300 behind max", MAX - 300, MAX, true},
      {"301 behind max", MAX - 301, MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timestamp_fresh(c.timestamp, c.now), c.fresh);
  }
  EXPECT_TRUE(timestamp_fresh(T0 + 10, T0, 10));
  EXPECT_FALSE(timestamp_fresh(T0 + 11, T0, 10));
  static_assert(timestamp_fresh(T0, T0 + REGISTRATION_TIME_WINDOW));
}

TEST(WallClock, SecondsSinceEpoch) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::uint64_t read = wall_clock_seconds();
  EXPECT_GE(read + 1, static_cast<std::uint64_t>(now));
  EXPECT_LE(read, static_cast<std::uint64_t>(now) + 1);
}

}  // namespace
}  // namespace zantvelk
