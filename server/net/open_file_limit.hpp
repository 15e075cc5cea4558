#pragma once
// The open-file limit, raised as far as the process may: the server needs a
// descriptor per connection (two per relayed pair, more to splice), the load
// generator one per simulated Velk. One raiser for both.

#include <cstdint>
#include <optional>
#include <string>

namespace zantvelk {

// Descriptors needed to hold every connection slot as a relayed pair (two
// sockets each), plus a margin for the listeners and the process's own files.
// Relays take the faster paths (pipes and wait sets of their own) only while
// descriptors beyond this are free, so this is what the server cannot do without.
inline constexpr std::uint64_t DESCRIPTORS_WANTED = 2 * 4096 + 64;

// Raises the soft open-file limit to the hard one (an unlimited hard limit is
// still capped by the kernel: then 2^20 is tried). Gives the soft limit now in
// force, UINT64_MAX for unlimited.
std::uint64_t raise_open_file_limit();

// The server's warning line (without line feed) when `limit` is below
// DESCRIPTORS_WANTED.
std::optional<std::string> open_file_limit_warning(std::uint64_t limit);

}  // namespace zantvelk
