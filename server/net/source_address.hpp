#pragma once
// A connection's source as the fair shares count it: an IPv4 address (also
// when it comes IPv4-mapped over IPv6), or the /64 network of an IPv6
// address, which is what one subscriber is usually given: counting IPv6
// addresses one by one would give a single host 2^64 shares.

#include <array>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "proto/frame_budget.hpp"
#include "server/net/client_stream.hpp"

namespace zantvelk {

using SourceKey = FrameBudget::Source;

SourceKey source_key(const boost::asio::ip::address& address);
// The source of a connection's peer (the unspecified address when it is gone).
SourceKey source_of(const ClientStream& stream);

// "203.0.113.5", or "2001:db8:1:2::/64".
std::string source_text(const SourceKey& source);

}  // namespace zantvelk
