#pragma once
// The Register a Velk sends: a fresh Ed25519 key, its nine-digit ID and a
// signature over the registration text at the current wall-clock second. The
// benchmarks that register many Velks make one per Velk, before timing starts.

#include <cstddef>
#include <string>

#include <openssl/evp.h>

#include "proto/packet.hpp"
#include "server/roads/registration_proof.hpp"

namespace zantvelk::bench {

inline msg::Register signed_register() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  msg::Register r;
  std::size_t len = r.public_key.size();
  EVP_PKEY_get_raw_public_key(key, r.public_key.data(), &len);
  r.velk_id = derive_velk_id(r.public_key);
  r.timestamp = wall_clock_seconds();
  const auto payload = "zantvelk-reg-v1:" + std::to_string(r.velk_id) + ":" + std::to_string(r.timestamp);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
  std::size_t sig_len = r.signature.size();
  EVP_DigestSign(md, r.signature.data(), &sig_len, reinterpret_cast<const unsigned char*>(payload.data()),
                 payload.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return r;
}

}  // namespace zantvelk::bench
