#pragma once
// The Register a Velk sends: an Ed25519 key, its nine-digit ID and a signature
// over the registration text at a wall-clock second. The benchmarks that
// register many Velks make one per Velk, before timing starts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/evp.h>

#include "proto/packet.hpp"
#include "proto/registration_proof.hpp"

namespace zantvelk::bench {

// A fresh key, kept so that the Velk can register again (with a newer timestamp).
class VelkKey {
 public:
  VelkKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
    std::size_t len = public_key_.size();
    EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len);
  }
  VelkId id() const { return derive_velk_id(public_key_); }

  msg::Register register_at(std::uint64_t timestamp) const {
    msg::Register r;
    r.public_key = public_key_;
    r.velk_id = id();
    r.timestamp = timestamp;
    const auto payload = "zantvelk-reg-v1:" + std::to_string(r.velk_id) + ":" + std::to_string(r.timestamp);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get());
    std::size_t sig_len = r.signature.size();
    EVP_DigestSign(md, r.signature.data(), &sig_len, reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    EVP_MD_CTX_free(md);
    return r;
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  PublicKey public_key_{};
};

inline msg::Register signed_register() { return VelkKey().register_at(wall_clock_seconds()); }

}  // namespace zantvelk::bench
