#pragma once
// The 16-byte session token issued per brokered connection attempt.

#include <array>
#include <cstdint>
#include <cstring>

namespace zantvelk {

using SessionToken = std::array<std::uint8_t, 16>;

using VelkId = std::uint32_t;

}  // namespace zantvelk
