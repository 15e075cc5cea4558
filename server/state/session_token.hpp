#pragma once
// Drawing session tokens from the operating system's secure random source.

#include "proto/session_token.hpp"

namespace zantvelk {

// 16 bytes from getrandom(2). Never fails: if the kernel cannot give random bytes
// the process aborts, since a guessable token would let anyone join or relay a
// stranger's session and there is no safe way to go on without one.
SessionToken draw_session_token();

}  // namespace zantvelk
