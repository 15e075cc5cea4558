#include "proto/token_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace zantvelk {

SessionToken token_hash(const SessionToken& token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  SessionToken out{};
  // One-shot digest: no context to keep, safe from any thread.
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length >= out.size()) {
    std::copy_n(digest, out.size(), out.begin());
  }
  return out;
}

}  // namespace zantvelk
