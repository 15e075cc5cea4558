#include "proto/registration_proof.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zantvelk {

namespace {

// Canonical encodings of the eight points P with [8]P = identity (the identity,
// the point of order 2, the two of order 4 and the four of order 8).
constexpr std::array<PublicKey, 8> SMALL_ORDER_KEYS = {{
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
}};

// The field prime p = 2^255 - 19 and the curve constant d = -121665/121666 mod p.
constexpr const char* FIELD_PRIME_HEX = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char* CURVE_D_HEX = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

bool sign_bit(const PublicKey& key) { return (key[31] & 0x80) != 0; }

// y, the key with its sign bit cleared, read little-endian, is p or more. Only
// y = p .. p + 18 qualify: byte 0 at least 0xed, bytes 1..30 all 0xff, byte 31 0x7f.
bool y_not_reduced(const PublicKey& key) {
  if ((key[31] & 0x7f) != 0x7f || key[0] < 0xed) return false;
  return std::all_of(key.begin() + 1, key.begin() + 31, [](std::uint8_t b) { return b == 0xff; });
}

// y is 1 or p - 1: the two values for which x = 0.
bool x_is_zero(const PublicKey& key) {
  PublicKey y = key;
  y[31] &= 0x7f;
  return y == SMALL_ORDER_KEYS[0] || y == SMALL_ORDER_KEYS[1];
}

bool small_order(const PublicKey& key) {
  return std::find(SMALL_ORDER_KEYS.begin(), SMALL_ORDER_KEYS.end(), key) != SMALL_ORDER_KEYS.end();
}

// The cheap key checks, all byte comparisons. OpenSSL's decoder reduces y mod p and
// accepts x = 0 with the sign bit set, so those non-canonical encodings are refused
// here; the table catches the small-order points. A y with no matching x is the one
// fault left to OpenSSL's decoder.
bool encoding_refused(const PublicKey& key) {
  return y_not_reduced(key) || (x_is_zero(key) && sign_bit(key)) || small_order(key);
}

// Whether x^2 = (y^2 - 1) / (d y^2 + 1) has a square root mod p, for a reduced y.
// Since d y^2 + 1 is never 0 (d is not a square), that holds exactly when
// (y^2 - 1)(d y^2 + 1) is a square or zero. Slow (BIGNUM); only reached after
// OpenSSL has already refused, to tell a bad key from a bad signature.
bool x_squared_has_root(const PublicKey& key) {
  PublicKey y_bytes = key;
  y_bytes[31] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* yy = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  bool ok = v != nullptr && BN_hex2bn(&p, FIELD_PRIME_HEX) != 0 && BN_hex2bn(&d, CURVE_D_HEX) != 0 &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr &&
            BN_mod_sqr(yy, y, p, ctx.get()) == 1 && BN_copy(u, yy) != nullptr && BN_sub_word(u, 1) == 1 &&
            BN_mod_mul(v, d, yy, p, ctx.get()) == 1 && BN_add_word(v, 1) == 1 &&
            BN_mod_mul(u, u, v, p, ctx.get()) == 1;
  const int symbol = ok ? BN_kronecker(u, p, ctx.get()) : -2;
  BN_CTX_end(ctx.get());
  return symbol == 0 || symbol == 1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's Ed25519 verification. Its fixed cost per call (key object and
// verification context, about 5% of the whole) is the same whether the digest
// context is fresh or reused, so each call keeps its own.
bool openssl_ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                            const Signature& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  const bool ok = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  // A refusal may leave entries in this thread's OpenSSL error queue; TLS code on
  // the same thread reads that queue, so leave it empty.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

VelkId derive_velk_id(const PublicKey& public_key) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(public_key.data(), public_key.size(), digest.data());
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return static_cast<VelkId>(head % 900000000u + MIN_VELK_ID);
}

RegistrationPayload::RegistrationPayload(VelkId velk_id, std::uint64_t timestamp) {
  char* const begin = text_.data();
  char* const end = begin + text_.size();
  char* out = std::copy(REGISTRATION_CONTEXT.begin(), REGISTRATION_CONTEXT.end(), begin);
  out = std::to_chars(out, end, velk_id).ptr;  // the capacity fits the widest values
  *out++ = ':';
  out = std::to_chars(out, end, timestamp).ptr;
  size_ = static_cast<std::size_t>(out - begin);
}

std::string_view proof_failure_reason(ProofFailure failure) {
  switch (failure) {
    case ProofFailure::VelkIdMismatch: return "velk ID does not match public key";
    case ProofFailure::InvalidPublicKey: return "invalid Ed25519 public key";
    case ProofFailure::InvalidSignature: return "invalid Ed25519 signature";
  }
  return "invalid Ed25519 signature";
}

bool ed25519_public_key_usable(const PublicKey& public_key) {
  return !encoding_refused(public_key) && x_squared_has_root(public_key);
}

Result<void, ProofFailure> verify_ed25519(const PublicKey& public_key, std::span<const std::uint8_t> message,
                                          const Signature& signature) {
  if (encoding_refused(public_key)) return ProofFailure::InvalidPublicKey;
  if (openssl_ed25519_verify(public_key, message, signature)) return {};
  // OpenSSL does not say whether the key failed to decode or the equation failed;
  // the slow check runs only now, so a valid registration never pays for it.
  return x_squared_has_root(public_key) ? ProofFailure::InvalidSignature : ProofFailure::InvalidPublicKey;
}

Result<void, ProofFailure> verify_registration_proof(VelkId velk_id, const PublicKey& public_key,
                                                     std::uint64_t timestamp, const Signature& signature) {
  if (derive_velk_id(public_key) != velk_id) return ProofFailure::VelkIdMismatch;
  const RegistrationPayload payload(velk_id, timestamp);
  return verify_ed25519(public_key, payload.bytes(), signature);
}

std::uint64_t wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace zantvelk
