/*
 * Folds an address into a 16-byte key shared by all connections of one source, and words such a
 * key; both directions tell IPv4 by its mapped prefix.
 */
#include "server/net/source_address.hpp"

#include <algorithm>

namespace zantvelk {

namespace {
bool is_v4_mapped(const SourceKey& k) {
  return std::all_of(k.begin(), k.begin() + 10, [](std::uint8_t b) { return b == 0; }) && k[10] == 0xff &&
         k[11] == 0xff;
}
}  // namespace

SourceKey source_key(const boost::asio::ip::address& address) {
  SourceKey key{};
  if (address.is_v4()) {
    key[10] = key[11] = 0xff;
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.begin() + 12);
    return key;
  }
  const auto b = address.to_v6().to_bytes();
  std::copy(b.begin(), b.end(), key.begin());
  if (is_v4_mapped(key)) return key;
  // Clearing the low 64 bits gives 2001:db8:1:2::5 and 2001:db8:1:2::9 the same key.
  std::fill(key.begin() + 8, key.end(), 0);
  return key;
}

SourceKey source_of(const ClientStream& stream) {
  const auto peer = stream.peer_endpoint();
  return source_key(peer ? peer->address() : boost::asio::ip::address{});
}

std::string source_text(const SourceKey& source) {
  if (is_v4_mapped(source)) {
    return boost::asio::ip::address_v4({source[12], source[13], source[14], source[15]}).to_string();
  }
  return boost::asio::ip::address_v6(source).to_string() + "/64";
}

}  // namespace zantvelk
