#pragma once
// A Velk's identity: its Ed25519 key pair, the Velk ID derived from the public
// key, and the signed registration that proves ownership of that ID.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "proto/packet.hpp"

namespace zantvelk::velk {

class VelkIdentity {
 public:
  // A fresh key from the system's secure random source.
  static Result<VelkIdentity, std::string> generate();
  // Reads a PEM private key (PKCS#8, as `save_new` writes it); it must be Ed25519.
  static Result<VelkIdentity, std::string> load(const std::string& path);

  // Writes the private key as PEM to a file that must not exist yet, created with
  // mode 0600 so that no other user ever sees the key, not even briefly.
  Result<void, std::string> save_new(const std::string& path) const;

  const PublicKey& public_key() const { return public_key_; }
  VelkId velk_id() const { return velk_id_; }

  Signature sign(std::span<const std::uint8_t> message) const;

  // A Register whose proof is fresh at `unix_seconds`.
  msg::Register make_register(const std::string& relay_key, std::uint64_t unix_seconds) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  static Result<VelkIdentity, std::string> from_key(EVP_PKEY* key);

  std::shared_ptr<EVP_PKEY> key_;
  PublicKey public_key_{};
  VelkId velk_id_ = 0;
};

}  // namespace zantvelk::velk
