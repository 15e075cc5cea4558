#pragma once
// The relay access key: the server's password, checked once per connection against
// the key of its first message.

#include <optional>
#include <string>
#include <string_view>

namespace zantvelk {

// Whether `presented` opens the server. With no key configured (or an empty one,
// which counts as none) every value is accepted. Otherwise the keys must be equal
// byte for byte; the comparison is of their SHA-256 digests, all 32 bytes every
// time, so its duration does not depend on where the keys first differ.
bool relay_key_accepted(const std::optional<std::string>& configured, std::string_view presented);

}  // namespace zantvelk
