#include "proto/node_bus.hpp"

#include <algorithm>
#include <charconv>

namespace zantvelk::node_message {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A bounded reader over a message body; once short, it stays failed.
struct Reader {
  std::span<const std::uint8_t> rest;
  bool ok = true;
  std::uint64_t number(int bytes) {
    if (rest.size() < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | rest[static_cast<std::size_t>(i)];
    rest = rest.subspan(static_cast<std::size_t>(bytes));
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (rest.size() < n) {
      ok = false;
      return {};
    }
    auto part = rest.first(n);
    rest = rest.subspan(n);
    return part;
  }
  SessionToken token() {
    SessionToken t{};
    const auto bytes = take(t.size());
    if (ok) std::copy(bytes.begin(), bytes.end(), t.begin());
    return t;
  }
};

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Decimal digits only, 1..65535.
std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned port = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || err != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::string address_text(const NodeAddress& address) {
  return address.ip + " " + std::to_string(address.port);
}

}  // namespace

std::string token_hex(const SessionToken& token) {
  std::string s;
  s.reserve(token.size() * 2);
  for (auto b : token) {
    s.push_back(HEX[b >> 4]);
    s.push_back(HEX[b & 15]);
  }
  return s;
}

std::optional<Bytes> encode_delivery(VelkId id, std::uint64_t session, std::string_view origin,
                                     std::span<const std::uint8_t> packet_body) {
  if (origin.size() > 255) return std::nullopt;
  Bytes payload;
  payload.reserve(13 + origin.size() + packet_body.size());
  put_u32(payload, id);
  put_u64(payload, session);
  payload.push_back(static_cast<std::uint8_t>(origin.size()));
  put_text(payload, origin);
  payload.insert(payload.end(), packet_body.begin(), packet_body.end());
  return payload;
}

std::optional<Delivery> decode_delivery(std::span<const std::uint8_t> bytes) {
  Reader in{bytes};
  Delivery d;
  d.id = static_cast<VelkId>(in.number(4));
  d.session = in.number(8);
  d.origin = text_of(in.take(static_cast<std::size_t>(in.number(1))));
  if (!in.ok) return std::nullopt;
  d.body = in.rest;
  return d;
}

Bytes encode_delivery_reply(bool queued) { return Bytes{static_cast<std::uint8_t>(queued ? 1 : 0)}; }

bool delivery_queued(std::span<const std::uint8_t> reply) { return reply.size() == 1 && reply[0] == 1; }

Bytes encode_answer(const SessionToken& token, std::string_view candidate_a, std::string_view candidate_b) {
  Bytes payload(token.begin(), token.end());
  put_u32(payload, static_cast<std::uint32_t>(candidate_a.size()));
  put_text(payload, candidate_a);
  put_text(payload, candidate_b);
  return payload;
}

std::optional<Answer> decode_answer(std::span<const std::uint8_t> bytes) {
  Reader in{bytes};
  Answer a;
  a.token = in.token();
  if (!in.ok) return std::nullopt;
  const auto first = in.take(static_cast<std::size_t>(in.number(4)));
  if (!in.ok) return std::nullopt;
  a.candidate_a = text_of(first);
  a.candidate_b = text_of(in.rest);
  return a;
}

Bytes encode_grant(const SessionToken& token, std::string_view node) {
  Bytes payload(token.begin(), token.end());
  put_text(payload, node);
  return payload;
}

std::optional<Grant> decode_grant(std::span<const std::uint8_t> bytes) {
  Reader in{bytes};
  Grant g;
  g.token = in.token();
  if (!in.ok || in.rest.empty()) return std::nullopt;
  g.node = text_of(in.rest);
  return g;
}

Bytes encode_udp_member(const SessionToken& token, std::string_view node, const NodeAddress& address,
                        const NodeAddress& member) {
  Bytes payload(token.begin(), token.end());
  put_text(payload, node);
  payload.push_back(' ');
  put_text(payload, address_text(address));
  payload.push_back(' ');
  put_text(payload, address_text(member));
  return payload;
}

std::optional<UdpMember> decode_udp_member(std::span<const std::uint8_t> bytes) {
  Reader in{bytes};
  UdpMember m;
  m.token = in.token();
  if (!in.ok || in.rest.empty()) return std::nullopt;
  const std::string text = text_of(in.rest);
  // Exactly five words.
  std::string_view parts[5];
  std::string_view rest = text;
  for (int i = 0; i < 5; ++i) {
    const auto space = rest.find(' ');
    if ((i < 4) != (space != std::string_view::npos)) return std::nullopt;
    parts[i] = rest.substr(0, space);
    rest = i < 4 ? rest.substr(space + 1) : std::string_view{};
  }
  const auto node_port = port_of(parts[2]);
  const auto member_port = port_of(parts[4]);
  if (!node_port || !member_port) return std::nullopt;
  m.node = std::string(parts[0]);
  m.address = NodeAddress{std::string(parts[1]), *node_port};
  m.member = NodeAddress{std::string(parts[3]), *member_port};
  return m;
}

Bytes encode_node_address(const NodeAddress& address) {
  Bytes payload;
  put_text(payload, address_text(address));
  return payload;
}

std::optional<NodeAddress> decode_node_address(std::span<const std::uint8_t> bytes) {
  const std::string text = text_of(bytes);
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const auto port = port_of(std::string_view(text).substr(space + 1));
  if (!port) return std::nullopt;
  return NodeAddress{text.substr(0, space), *port};
}

Bytes encode_heartbeat(std::string_view node, const NodeAddress& address) {
  Bytes payload;
  put_text(payload, node);
  payload.push_back(' ');
  put_text(payload, address_text(address));
  return payload;
}

Heartbeat decode_heartbeat(std::span<const std::uint8_t> bytes) {
  // The name alone still counts as a heartbeat; the address only when both of
  // its words are there and the port is a number from 1 to 65535.
  const std::string text = text_of(bytes);
  const auto first = text.find(' ');
  Heartbeat h;
  h.node = text.substr(0, first);
  if (first == std::string::npos) return h;
  const auto second = text.find(' ', first + 1);
  if (second == std::string::npos) return h;
  const auto port = port_of(std::string_view(text).substr(second + 1));
  if (port) h.address = NodeAddress{text.substr(first + 1, second - first - 1), *port};
  return h;
}

}  // namespace zantvelk::node_message
