#pragma once
// What the nodes of a cluster say to each other on the bus: the bodies of the
// messages under "zv." (see server/cluster/cluster_node.hpp for the subjects).
// Pure: no I/O, no clock; a body that does not parse decodes to nothing.
//
//   heartbeat       "<node name> <ip> <port>": the name and the node address
//   delivery        u32 Velk ID, u64 session, u8 length + origin node name,
//                   the encoded Packet (its body, as on a TCP connection)
//   delivery reply  one byte: 1 queued, 0 not (the session has ended)
//   answer          16-byte token, u32 length + candidate A, candidate B
//   grant           16-byte token hash, the granting node's name
//   UDP member      16-byte token hash, "<node name> <ip> <port> <member ip> <member port>"
//   relay located   "<ip> <port>": the node address where the requester waits
//
// Numbers are big-endian. Where others may read the bus, a session token goes
// by its hash (proto/token_hash.hpp), never by itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/session_token.hpp"

namespace zantvelk::node_message {

using Bytes = std::vector<std::uint8_t>;

// The token in lower-case hex, as a subject token ("zv.relay.<hex>").
std::string token_hex(const SessionToken& token);

struct Delivery {
  VelkId id = 0;
  std::uint64_t session = 0;
  std::string origin;                  // the node the message comes from
  std::span<const std::uint8_t> body;  // into the decoded bytes
};
// Nothing when the origin's name is longer than 255 bytes.
std::optional<Bytes> encode_delivery(VelkId id, std::uint64_t session, std::string_view origin,
                                     std::span<const std::uint8_t> packet_body);
std::optional<Delivery> decode_delivery(std::span<const std::uint8_t> bytes);

Bytes encode_delivery_reply(bool queued);
bool delivery_queued(std::span<const std::uint8_t> reply);

struct Answer {
  SessionToken token{};
  std::string candidate_a;
  std::string candidate_b;
};
Bytes encode_answer(const SessionToken& token, std::string_view candidate_a, std::string_view candidate_b);
std::optional<Answer> decode_answer(std::span<const std::uint8_t> bytes);

struct Grant {
  SessionToken token{};
  std::string node;
};
Bytes encode_grant(const SessionToken& token, std::string_view node);
// Nothing without a node name.
std::optional<Grant> decode_grant(std::span<const std::uint8_t> bytes);

// A node's address as the messages carry it: an IP address in text and a port.
struct NodeAddress {
  std::string ip;
  std::uint16_t port = 0;
};

struct UdpMember {
  SessionToken token{};  // its hash
  std::string node;
  NodeAddress address;  // that node's UDP node socket
  NodeAddress member;   // the member's address as that node sees it
};
Bytes encode_udp_member(const SessionToken& token, std::string_view node, const NodeAddress& address,
                        const NodeAddress& member);
// Nothing unless the text is five words and both ports numbers from 1 to 65535.
std::optional<UdpMember> decode_udp_member(std::span<const std::uint8_t> bytes);

Bytes encode_node_address(const NodeAddress& address);
// Nothing unless the text is two words and the port a number from 1 to 65535.
std::optional<NodeAddress> decode_node_address(std::span<const std::uint8_t> bytes);

struct Heartbeat {
  std::string node;                    // empty: not a heartbeat
  std::optional<NodeAddress> address;  // none when it names no usable one
};
Bytes encode_heartbeat(std::string_view node, const NodeAddress& address);
Heartbeat decode_heartbeat(std::span<const std::uint8_t> bytes);

}  // namespace zantvelk::node_message
