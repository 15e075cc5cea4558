#pragma once
// A slow, straightforward model of Ed25519's curve arithmetic (OpenSSL BIGNUM,
// affine coordinates) for building signatures no honest signer would make:
// keys with a small-order component, R with a torsion part, non-canonical
// encodings, chosen S. Tests only; nothing here is constant time.
//
// Also a small Velk identity made with OpenSSL's own Ed25519 for tests that
// just need a genuine key pair and signature.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace zantvelk::test {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Owning BIGNUM with value semantics.
class Bn {
 public:
  Bn();
  explicit Bn(unsigned long v);
  Bn(const Bn& other);
  Bn& operator=(const Bn& other);
  Bn(Bn&&) noexcept = default;
  Bn& operator=(Bn&&) noexcept = default;

  static Bn from_le(std::span<const std::uint8_t> bytes);
  static Bn from_hex(const char* hex);
  Bytes32 to_le32() const;  // the value must fit in 256 bits

  BIGNUM* get() const { return bn_.get(); }
  bool operator==(const Bn& other) const { return BN_cmp(get(), other.get()) == 0; }

 private:
  struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

struct Point {
  Bn x, y;
  bool operator==(const Point&) const = default;
};

class Ed25519Model {
 public:
  Ed25519Model();
  ~Ed25519Model();
  Ed25519Model(const Ed25519Model&) = delete;
  Ed25519Model& operator=(const Ed25519Model&) = delete;

  const Bn& p() const { return p_; }
  const Bn& order() const { return l_; }  // L, the prime order of the base point
  const Point& base() const { return base_; }
  Point identity() const;

  Point add(const Point& a, const Point& b) const;
  Point neg(const Point& a) const;
  Point mul(const Bn& k, const Point& a) const;  // k >= 0, any size

  Bytes32 encode(const Point& a) const;
  // RFC 8032 section 5.1.3, strictly: y < p, x^2 must have a root, x = 0 only with sign bit clear.
  std::optional<Point> decode(const Bytes32& bytes) const;
  // Whether y (sign bit ignored, reduced mod p) gives an x^2 with a square root.
  bool y_has_point(const Bytes32& bytes) const;

  // The eight points P with 8P = identity, each canonically encoded.
  std::vector<Bytes32> small_order_encodings() const;
  // A point of exact order 8.
  Point order8_point() const;

  Bn mod_l(const Bn& v) const;
  Bn add_mod_l(const Bn& a, const Bn& b) const;
  Bn mul_mod_l(const Bn& a, const Bn& b) const;
  // SHA-512 of the parts, read little-endian and reduced mod L.
  Bn hash_mod_l(std::initializer_list<std::span<const std::uint8_t>> parts) const;

  // RFC 8032 key expansion of a 32-byte seed.
  struct Expanded {
    Bn a;          // clamped secret scalar
    Bytes32 prefix;
    Bytes32 public_key;
  };
  Expanded expand(const Bytes32& seed) const;
  // RFC 8032 signing, deterministic nonce.
  Bytes64 sign(const Bytes32& seed, std::span<const std::uint8_t> message) const;

  // A signature by secret scalar `a` under the presented key bytes `key` (which
  // need not be aB), with the given R bytes and nonce r:
  // S = r + H(R || key || M) * a mod L. R is hashed as given, canonical or not.
  Bytes64 craft(const Bn& a, const Bytes32& key, const Bytes32& r_bytes, const Bn& r,
                std::span<const std::uint8_t> message) const;

 private:
  Bn fadd(const Bn& a, const Bn& b) const;
  Bn fsub(const Bn& a, const Bn& b) const;
  Bn fmul(const Bn& a, const Bn& b) const;
  Bn finv(const Bn& a) const;

  BN_CTX* ctx_;
  Bn p_, d_, l_, sqrt_m1_;
  Point base_;
};

std::span<const std::uint8_t> as_bytes(std::string_view s);
Bytes32 bytes32_from_hex(std::string_view hex);
Bytes64 bytes64_from_hex(std::string_view hex);
std::vector<std::uint8_t> bytes_from_hex(std::string_view hex);

// A genuine Ed25519 key pair from OpenSSL, signing with EVP_DigestSign.
class OpenSslSigner {
 public:
  OpenSslSigner();                                // fresh random key
  explicit OpenSslSigner(const Bytes32& seed);    // key from a seed
  ~OpenSslSigner();
  OpenSslSigner(const OpenSslSigner&) = delete;
  OpenSslSigner& operator=(const OpenSslSigner&) = delete;

  const Bytes32& public_key() const { return public_key_; }
  Bytes64 sign(std::span<const std::uint8_t> message) const;

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes32 public_key_{};
};

// Raw OpenSSL verification with no checks of our own, to show what it lets through.
bool openssl_verifies(const Bytes32& key, std::span<const std::uint8_t> message, const Bytes64& sig);

}  // namespace zantvelk::test
