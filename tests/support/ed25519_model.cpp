/*
 * Does Ed25519 point, field and scalar arithmetic on OpenSSL BIGNUMs and builds signatures from
 * it, next to thin wrappers over OpenSSL's own Ed25519. A seed goes through expand() to a scalar
 * and prefix, sign() derives the nonce from them, and craft() hashes and assembles the 64 bytes.
 * The model's constructor computes its constants in dependency order: the field helpers reduce by
 * p_, and decode() needs both p_ and d_. The model's arithmetic shares one scratch ctx_ even in
 * const methods, so an instance must not be used from two threads at once. A failing library call
 * surfaces as std::runtime_error through require(), while bytes that encode no point give an empty
 * optional.
 */
#include "tests/support/ed25519_model.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/sha.h>

namespace zantvelk::test {

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error("bad hex digit");
}

}  // namespace

// --- Bn -------------------------------------------------------------------------

Bn::Bn() : bn_(BN_new()) { require(bn_ != nullptr, "BN_new"); }

Bn::Bn(unsigned long v) : Bn() { require(BN_set_word(get(), v) == 1, "BN_set_word"); }

// Makes a deep copy. A moved-from Bn holds a null pointer, for which BN_dup returns null, so
// copying one throws.
Bn::Bn(const Bn& other) : bn_(BN_dup(other.get())) { require(bn_ != nullptr, "BN_dup"); }

// BN_copy writes into the BIGNUM already held here, so the destination must still own one; a
// moved-from Bn can be revived by move assignment but not by this.
Bn& Bn::operator=(const Bn& other) {
  if (this != &other) require(BN_copy(get(), other.get()) != nullptr, "BN_copy");
  return *this;
}

Bn Bn::from_le(std::span<const std::uint8_t> bytes) {
  Bn r;
  require(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), r.get()) != nullptr, "BN_lebin2bn");
  return r;
}

Bn Bn::from_hex(const char* hex) {
  Bn r;
  // BN_hex2bn reuses the BIGNUM it is pointed at when that is not null, so r keeps ownership and
  // raw is only a second handle to it.
  BIGNUM* raw = r.get();
  require(BN_hex2bn(&raw, hex) != 0, "BN_hex2bn");
  return r;
}

Bytes32 Bn::to_le32() const {
  Bytes32 out{};
  // Pads with zero bytes at the high end, so 1 becomes 01 followed by 31 zero bytes. A value
  // needing more than 32 bytes makes the call return -1, which throws here instead of truncating.
  require(BN_bn2lebinpad(get(), out.data(), 32) == 32, "BN_bn2lebinpad");
  return out;
}

// --- field and curve ------------------------------------------------------------

Ed25519Model::Ed25519Model() : ctx_(BN_CTX_new()) {
  require(ctx_ != nullptr, "BN_CTX_new");
  // p = 2^255 - 19, L = 2^252 + 27742317777372353535851937790883648493
  Bn two(2), e(255), nineteen(19);
  // p_ holds 2^255 until the next line subtracts 19 in place; no field helper may run before that.
  require(BN_exp(p_.get(), two.get(), e.get(), ctx_) == 1, "BN_exp");
  require(BN_sub(p_.get(), p_.get(), nineteen.get()) == 1, "BN_sub");
  Bn e252(252), low;
  BIGNUM* raw_low = low.get();
  require(BN_dec2bn(&raw_low, "27742317777372353535851937790883648493") != 0, "BN_dec2bn");
  require(BN_exp(l_.get(), two.get(), e252.get(), ctx_) == 1, "BN_exp");
  require(BN_add(l_.get(), l_.get(), low.get()) == 1, "BN_add");
  // d = -121665 / 121666
  d_ = fsub(Bn(0), fmul(Bn(121665), finv(Bn(121666))));
  // sqrt(-1) = 2^((p - 1) / 4)
  Bn q;
  require(BN_sub(q.get(), p_.get(), Bn(1).get()) == 1, "BN_sub");
  require(BN_rshift(q.get(), q.get(), 2) == 1, "BN_rshift");
  require(BN_mod_exp(sqrt_m1_.get(), two.get(), q.get(), p_.get(), ctx_) == 1, "BN_mod_exp");
  // B: y = 4/5, x even
  Bytes32 by = fmul(Bn(4), finv(Bn(5))).to_le32();
  // y is below 2^255, so the top bit of by[31] is clear. decode() reads that as sign 0 and picks
  // the even root.
  auto b = decode(by);
  require(b.has_value(), "base point");
  base_ = *b;
}

Ed25519Model::~Ed25519Model() { BN_CTX_free(ctx_); }

Bn Ed25519Model::fadd(const Bn& a, const Bn& b) const {
  Bn r;
  require(BN_mod_add(r.get(), a.get(), b.get(), p_.get(), ctx_) == 1, "BN_mod_add");
  return r;
}
// The result is in [0, p) even when a < b: 0 - 1 gives p - 1. Negation is written as fsub(Bn(0),
// x) for this reason, and it keeps 0 as 0.
Bn Ed25519Model::fsub(const Bn& a, const Bn& b) const {
  Bn r;
  require(BN_mod_sub(r.get(), a.get(), b.get(), p_.get(), ctx_) == 1, "BN_mod_sub");
  return r;
}
Bn Ed25519Model::fmul(const Bn& a, const Bn& b) const {
  Bn r;
  require(BN_mod_mul(r.get(), a.get(), b.get(), p_.get(), ctx_) == 1, "BN_mod_mul");
  return r;
}
// Zero has no inverse and throws. The denominators in add() and decode() cannot be zero for valid
// input, because -1 is a square mod p and d is not.
Bn Ed25519Model::finv(const Bn& a) const {
  Bn r;
  require(BN_mod_inverse(r.get(), a.get(), p_.get(), ctx_) != nullptr, "BN_mod_inverse");
  return r;
}

Point Ed25519Model::identity() const { return Point{Bn(0), Bn(1)}; }

// Complete twisted Edwards addition, a = -1.
Point Ed25519Model::add(const Point& a, const Point& b) const {
  // t = d * x1 * x2 * y1 * y2 is shared by both denominators, 1 + t for x and 1 - t for y. The
  // same formula covers doubling and the identity: with b = (0, 1), t is 0 and the result is a
  // itself. That is why mul() needs no special cases.
  Bn t = fmul(d_, fmul(fmul(a.x, b.x), fmul(a.y, b.y)));
  Bn x = fmul(fadd(fmul(a.x, b.y), fmul(a.y, b.x)), finv(fadd(Bn(1), t)));
  Bn y = fmul(fadd(fmul(a.y, b.y), fmul(a.x, b.x)), finv(fsub(Bn(1), t)));
  return Point{x, y};
}

Point Ed25519Model::neg(const Point& a) const { return Point{fsub(Bn(0), a.x), a.y}; }

// Double-and-add from the highest bit down. For k = 5 (binary 101), r goes identity, a, 2a, 4a,
// 5a. k = 0 has no bits, so the loop is skipped and the identity returned. k is deliberately used
// unreduced: reducing mod L would change the result for points with a torsion part and would turn
// mul(l_, P) into the identity.
Point Ed25519Model::mul(const Bn& k, const Point& a) const {
  Point r = identity();
  for (int i = BN_num_bits(k.get()) - 1; i >= 0; --i) {
    r = add(r, r);
    if (BN_is_bit_set(k.get(), i)) r = add(r, a);
  }
  return r;
}

// Since y < p < 2^255, bit 255 is free to carry the parity of x. Both coordinates must already be
// reduced to [0, p), otherwise the parity bit is meaningless. The identity (0, 1) encodes as 01
// followed by 31 zero bytes.
Bytes32 Ed25519Model::encode(const Point& a) const {
  Bytes32 out = a.y.to_le32();
  if (BN_is_odd(a.x.get())) out[31] |= 0x80;
  return out;
}

std::optional<Point> Ed25519Model::decode(const Bytes32& bytes) const {
  Bytes32 yb = bytes;
  const bool sign = (yb[31] & 0x80) != 0;
  yb[31] &= 0x7f;
  Bn y = Bn::from_le(yb);
  // Without this check y and y + p would decode to the same point, giving some points two
  // encodings.
  if (BN_cmp(y.get(), p_.get()) >= 0) return std::nullopt;
  Bn yy = fmul(y, y);
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2 solved for x^2: (y^2 - 1) / (d y^2 + 1).
  Bn x2 = fmul(fsub(yy, Bn(1)), finv(fadd(fmul(d_, yy), Bn(1))));
  // Happens for y = 1 and y = p - 1. Zero has no odd counterpart, so a set sign bit has no
  // matching x and is refused.
  if (BN_is_zero(x2.get())) {
    if (sign) return std::nullopt;
    return Point{Bn(0), y};
  }
  Bn x;
  // For a non-square BN_mod_sqrt leaves an entry on OpenSSL's error queue. That is an ordinary
  // outcome here, so the mark and pop drop it before later OpenSSL calls could pick it up.
  ERR_set_mark();
  BIGNUM* root = BN_mod_sqrt(x.get(), x2.get(), p_.get(), ctx_);
  ERR_pop_to_mark();
  if (root == nullptr || !(fmul(x, x) == x2)) return std::nullopt;
  // x is not zero here and p is odd, so the two roots x and p - x have opposite parity, and
  // negating gives the one the sign bit asks for.
  if ((BN_is_odd(x.get()) != 0) != sign) x = fsub(Bn(0), x);
  return Point{x, y};
}

// Looser than decode(): the bytes of p + 1 count as y = 1, and a set sign bit with x = 0 is no
// obstacle.
bool Ed25519Model::y_has_point(const Bytes32& bytes) const {
  Bytes32 yb = bytes;
  yb[31] &= 0x7f;
  Bn y;
  require(BN_nnmod(y.get(), Bn::from_le(yb).get(), p_.get(), ctx_) == 1, "BN_nnmod");
  Bn yy = fmul(y, y);
  Bn x2 = fmul(fsub(yy, Bn(1)), finv(fadd(fmul(d_, yy), Bn(1))));
  // The symbol is 1 for a non-zero square, 0 for zero and -1 for a non-square, so x^2 = 0 counts
  // as having a point.
  return BN_kronecker(x2.get(), p_.get(), ctx_) != -1;
}

// Tries y = 2, 3, ... with the sign bit clear, so the result is the same on every call. The search
// starts at 2 because y = 1 is the identity, whose multiples are all the identity.
Point Ed25519Model::order8_point() const {
  // The group has order 8L, so L times any point lies in the 8-torsion.
  for (unsigned long v = 2; v < 1000; ++v) {
    auto pt = decode(Bn(v).to_le32());
    if (!pt) continue;
    Point t = mul(l_, *pt);
    // The order of t divides 8, and 4t differs from the identity only if that order is not 1, 2 or
    // 4, which leaves 8.
    if (!(mul(Bn(4), t) == identity())) return t;
  }
  throw std::runtime_error("no point of order 8 found");
}

// Entry i encodes i * t. Because t has exact order 8 the eight multiples are distinct; entry 0 is
// the identity and entry 4 the point of order 2.
std::vector<Bytes32> Ed25519Model::small_order_encodings() const {
  const Point t = order8_point();
  std::vector<Bytes32> out;
  Point m = identity();
  for (int i = 0; i < 8; ++i) {
    out.push_back(encode(m));
    m = add(m, t);
  }
  return out;
}

// BN_nnmod keeps the result in [0, L) for negative input too, where BN_mod could return a negative
// remainder.
Bn Ed25519Model::mod_l(const Bn& v) const {
  Bn r;
  require(BN_nnmod(r.get(), v.get(), l_.get(), ctx_) == 1, "BN_nnmod");
  return r;
}
Bn Ed25519Model::add_mod_l(const Bn& a, const Bn& b) const {
  Bn r;
  require(BN_mod_add(r.get(), a.get(), b.get(), l_.get(), ctx_) == 1, "BN_mod_add");
  return r;
}
Bn Ed25519Model::mul_mod_l(const Bn& a, const Bn& b) const {
  Bn r;
  require(BN_mod_mul(r.get(), a.get(), b.get(), l_.get(), ctx_) == 1, "BN_mod_mul");
  return r;
}

Bn Ed25519Model::hash_mod_l(std::initializer_list<std::span<const std::uint8_t>> parts) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  require(md != nullptr && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1, "sha512 init");
  // The parts are fed back to back with no lengths or separators, so only their concatenation
  // matters: {R, key, message} hashes the same as one joined buffer. Their order must match what a
  // verifier hashes.
  for (auto part : parts) require(EVP_DigestUpdate(md, part.data(), part.size()) == 1, "sha512 update");
  std::array<std::uint8_t, 64> h{};
  unsigned int n = 0;
  require(EVP_DigestFinal_ex(md, h.data(), &n) == 1, "sha512 final");
  EVP_MD_CTX_free(md);
  return mod_l(Bn::from_le(h));
}

Ed25519Model::Expanded Ed25519Model::expand(const Bytes32& seed) const {
  std::array<std::uint8_t, 64> h{};
  SHA512(seed.data(), seed.size(), h.data());
  // Clamping. Clearing the low three bits makes the scalar a multiple of 8, and the next two lines
  // clear bit 255 and set bit 254, so a lies in [2^254, 2^255): a top byte of 0xff becomes 0x7f
  // and 0x00 becomes 0x40. The scalar stays larger than L, which mul() accepts.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  Expanded e;
  e.a = Bn::from_le(std::span(h).first(32));
  // The prefix is the second half of the digest, which clamping does not touch.
  std::copy(h.begin() + 32, h.end(), e.prefix.begin());
  e.public_key = encode(mul(e.a, base_));
  return e;
}

// R is computed from the same r that craft() adds into S, and the key is the one belonging to e.a;
// a verifier's equation S*B = R + k*A depends on both pairings.
Bytes64 Ed25519Model::sign(const Bytes32& seed, std::span<const std::uint8_t> message) const {
  const Expanded e = expand(seed);
  const Bn r = hash_mod_l({e.prefix, message});
  return craft(e.a, e.public_key, encode(mul(r, base_)), r, message);
}

// Neither r_bytes against r nor key against a is compared, so callers choose any mismatch they
// want to test.
Bytes64 Ed25519Model::craft(const Bn& a, const Bytes32& key, const Bytes32& r_bytes, const Bn& r,
                            std::span<const std::uint8_t> message) const {
  const Bn k = hash_mod_l({r_bytes, key, message});
  // r and a may exceed L; the reductions bring S into [0, L), so it fits in 32 bytes. A test
  // wanting an S outside that range must edit bytes 32 to 63 of the result.
  const Bytes32 s = add_mod_l(mod_l(r), mul_mod_l(k, a)).to_le32();
  Bytes64 sig{};
  std::copy(r_bytes.begin(), r_bytes.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

// --- helpers --------------------------------------------------------------------

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  // This is a view, not a copy: the characters behind s must outlive the span.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two digits make one byte, high digit first, in either case: "0aFF" gives 0x0a, 0xff. Odd length
// or another character throws.
std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
  require(hex.size() % 2 == 0, "odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(hex_digit(hex[i]) * 16 + hex_digit(hex[i + 1])));
  return out;
}

Bytes32 bytes32_from_hex(std::string_view hex) {
  auto v = bytes_from_hex(hex);
  // The exact size is required before copying, since a longer vector would write past the end of
  // out.
  require(v.size() == 32, "need 32 bytes");
  Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

Bytes64 bytes64_from_hex(std::string_view hex) {
  auto v = bytes_from_hex(hex);
  require(v.size() == 64, "need 64 bytes");
  Bytes64 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// --- OpenSSL signer ------------------------------------------------------------

OpenSslSigner::OpenSslSigner() {
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  require(kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &key_) == 1, "keygen");
  EVP_PKEY_CTX_free(kctx);
  // n is the buffer's capacity going in and the key's length coming out, hence the check
  // afterwards.
  std::size_t n = public_key_.size();
  require(EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &n) == 1 && n == 32, "raw public key");
}

// OpenSSL's raw Ed25519 private key is the RFC 8032 seed, so this yields the same public key as
// Ed25519Model::expand() for the same seed.
OpenSslSigner::OpenSslSigner(const Bytes32& seed)
    : key_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())) {
  require(key_ != nullptr, "raw private key");
  std::size_t n = public_key_.size();
  require(EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &n) == 1 && n == 32, "raw public key");
}

OpenSslSigner::~OpenSslSigner() { EVP_PKEY_free(key_); }

Bytes64 OpenSslSigner::sign(std::span<const std::uint8_t> message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Bytes64 sig{};
  std::size_t n = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the message goes in with
  // the one-shot EVP_DigestSign since OpenSSL offers no update step for this key type.
  require(md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) == 1 &&
              EVP_DigestSign(md, sig.data(), &n, message.data(), message.size()) == 1 && n == 64,
          "sign");
  EVP_MD_CTX_free(md);
  return sig;
}

// False covers a key OpenSSL will not load and a failed setup as well as a bad signature. Results
// are compared with 1 because EVP calls may report errors with other non-success values.
bool openssl_verifies(const Bytes32& key, std::span<const std::uint8_t> message, const Bytes64& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace zantvelk::test
