#include "tools/velk_identity.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "proto/registration_proof.hpp"

namespace zantvelk::velk {

namespace {

// Takes the oldest queued error and then empties the queue, so a later failure does not report
// leftovers from this one.
std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};


}  // namespace

// Takes ownership of the key before any check, so the early returns free it too; callers must not
// free it themselves.
Result<VelkIdentity, std::string> VelkIdentity::from_key(EVP_PKEY* key) {
  VelkIdentity id;
  id.key_.reset(key, KeyFree{});
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return std::string("not an Ed25519 key");
  std::size_t len = id.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key, id.public_key_.data(), &len) != 1 || len != id.public_key_.size()) {
    return openssl_error_text();
  }
  id.velk_id_ = derive_velk_id(id.public_key_);
  return id;
}

Result<VelkIdentity, std::string> VelkIdentity::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return openssl_error_text();
  return from_key(key);
}

Result<VelkIdentity, std::string> VelkIdentity::load(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    // errno is copied first because later calls may change it; if it is 0, the error is reported
    // as a missing file.
    int err = errno;
    ERR_clear_error();
    return std::string(std::strerror(err != 0 ? err : ENOENT));
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return "not a PEM private key (" + openssl_error_text() + ")";
  return from_key(key);
}

// The PEM text is built in memory first, so an encoding failure leaves no file behind. No cipher
// is given: the key is stored unencrypted, and the 0600 mode keeps it to its owner.
Result<void, std::string> VelkIdentity::save_new(const std::string& path) const {
  std::unique_ptr<BIO, BioFree> mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openssl_error_text();
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(mem.get(), &data);

  // O_EXCL: never replace an existing key, which would silently change the Velk ID.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  long written = 0;
  // write may take only part of the data: if 100 of 119 bytes go out, the next round sends 19 from
  // offset 100. An interrupted call is simply repeated.
  while (written < size) {
    ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is taken before close and unlink can overwrite errno. Removing the file also
      // lets a retry get past O_EXCL.
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());  // a half-written key is worse than none
      return err;
    }
    written += n;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(path.c_str());
    return err;
  }
  return {};
}

Signature VelkIdentity::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  // Ed25519 hashes internally: no digest is named, and the message goes in whole.
  if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1) {
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The signature covers the ID and the time but not the relay key. The signed time must be the one
// sent in the timestamp field, hence the single parameter for both.
msg::Register VelkIdentity::make_register(const std::string& relay_key, std::uint64_t unix_seconds) const {
  msg::Register reg;
  reg.velk_id = velk_id_;
  reg.public_key = public_key_;
  reg.relay_key = relay_key;
  reg.timestamp = unix_seconds;
  reg.signature = sign(RegistrationPayload(velk_id_, unix_seconds).bytes());
  return reg;
}

}  // namespace zantvelk::velk
