#pragma once
// The name a session token goes by where others may read it (the cluster's
// bus): the first 16 bytes of its SHA-256. Who holds the token can name it;
// who reads the name learns nothing of the token.

#include "proto/session_token.hpp"

namespace zantvelk {

SessionToken token_hash(const SessionToken& token);

}  // namespace zantvelk
