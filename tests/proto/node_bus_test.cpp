/*
 * Checks the byte layouts of the messages in node_message by encoding values, decoding the result
 * and comparing the fields. A second group hands the decoders bodies that are cut short or badly
 * worded and expects no value back. Small helpers build recognisable tokens and raw bodies, so
 * malformed input can be written without going through the encoders.
 */
#include "proto/node_bus.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zantvelk::node_message {
namespace {

// Fills the token with consecutive values, so a shifted or swapped byte shows up in a comparison.
// The cast wraps past 255.
SessionToken token_of(std::uint8_t first) {
  SessionToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(first + i);
  return t;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Puts free text behind a well-formed token, so that a refusal comes from the text and not from
// the token.
Bytes token_then(const SessionToken& token, const std::string& text) {
  Bytes b(token.begin(), token.end());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

TEST(NodeBusTest, TokenHexIsLowerCaseTwoDigitsPerByte) {
  // The bytes run from f0 to ff, so the low digits pass through all sixteen hex digits.
  EXPECT_EQ(token_hex(token_of(0xf0)), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(NodeBusTest, EveryMessageRoundTrips) {
  const SessionToken t = token_of(7);
  // The zero inside the body must not end it early.
  const Bytes body{9, 0, 1, 2};
  const auto delivery = encode_delivery(761709175, 0x0102030405060708ull, "a1b2c3d4e5f60718", body);
  // An assertion rather than an expectation: the lines below dereference the optional, which must
  // not happen when it is empty.
  ASSERT_TRUE(delivery);
  // u32 ID, u64 session, one length byte: the origin starts at byte 13.
  EXPECT_EQ(delivery->size(), 13 + 16 + body.size());
  const auto d = decode_delivery(*delivery);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, 761709175u);
  EXPECT_EQ(d->session, 0x0102030405060708ull);
  EXPECT_EQ(d->origin, "a1b2c3d4e5f60718");
  EXPECT_EQ(Bytes(d->body.begin(), d->body.end()), body);

  EXPECT_TRUE(delivery_queued(encode_delivery_reply(true)));
  EXPECT_FALSE(delivery_queued(encode_delivery_reply(false)));

  // Both candidates contain a space, which must survive, so they cannot be split at spaces as the
  // words of a member message are.
  const auto a = decode_answer(encode_answer(t, "candidate a", "b b"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->token, t);
  EXPECT_EQ(a->candidate_a, "candidate a");
  EXPECT_EQ(a->candidate_b, "b b");
  // Empty candidates are valid: the decoded answer is present and holds two empty strings.
  const auto empty = decode_answer(encode_answer(t, "", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->candidate_a, "");
  EXPECT_EQ(empty->candidate_b, "");

  const auto g = decode_grant(encode_grant(t, "node1"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->token, t);
  EXPECT_EQ(g->node, "node1");

  // The two addresses differ in both IP and port, so swapping the node's address with the member's
  // would fail. The colons in "::1" must not be taken for a port separator.
  const auto m =
      decode_udp_member(encode_udp_member(t, "node2", NodeAddress{"10.0.0.21", 28483}, NodeAddress{"::1", 4000}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->token, t);
  EXPECT_EQ(m->node, "node2");
  EXPECT_EQ(m->address.ip, "10.0.0.21");
  EXPECT_EQ(m->address.port, 28483);
  EXPECT_EQ(m->member.ip, "::1");
  EXPECT_EQ(m->member.port, 4000);

  const auto where = decode_node_address(encode_node_address(NodeAddress{"::1", 1}));
  ASSERT_TRUE(where);
  EXPECT_EQ(where->ip, "::1");
  EXPECT_EQ(where->port, 1);

  // The heartbeat itself is not optional, only its address is, so the name can be read without a
  // check.
  const auto beat = decode_heartbeat(encode_heartbeat("node3", NodeAddress{"10.0.0.3", 28483}));
  EXPECT_EQ(beat.node, "node3");
  ASSERT_TRUE(beat.address);
  EXPECT_EQ(beat.address->ip, "10.0.0.3");
  EXPECT_EQ(beat.address->port, 28483);
  // A name alone is still a heartbeat, one without an address to take links from.
  const auto bare = decode_heartbeat(bytes_of("node4"));
  EXPECT_EQ(bare.node, "node4");
  EXPECT_FALSE(bare.address);
}

TEST(NodeBusTest, MalformedBodiesDecodeToNothing) {
  const SessionToken t = token_of(1);
  struct Case {
    const char* name;
    bool decoded;
  };
  // The header is complete at 4 + 8 + 1 = 13 bytes, so only the origin's length can cause the
  // refusal.
  Bytes short_delivery{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 5, 'a', 'b'};  // origin of 5 announced, 2 there
  // A whole token, then a four-byte length of 9 with a single byte behind it.
  Bytes short_answer(t.begin(), t.end());
  short_answer.insert(short_answer.end(), {0, 0, 0, 9, 'x'});  // candidate A of 9 announced
  // The decoders run while this list is built, and only whether each gave a value is kept. Port
  // 70000 cut to 16 bits would be 4464, a plausible port, so the range must be checked before
  // narrowing. The heartbeat cases look at the address alone, since a name without a usable
  // address still decodes.
  const std::vector<Case> cases{
      {"delivery shorter than its header", decode_delivery(Bytes{0, 0, 1}).has_value()},
      {"delivery shorter than its origin", decode_delivery(short_delivery).has_value()},
      {"answer without its token", decode_answer(Bytes(8, 1)).has_value()},
      {"answer shorter than candidate A", decode_answer(short_answer).has_value()},
      {"grant without a node", decode_grant(Bytes(t.begin(), t.end())).has_value()},
      {"grant shorter than a token", decode_grant(Bytes(15, 1)).has_value()},
      {"member with three words", decode_udp_member(token_then(t, "node 10.0.0.1 80")).has_value()},
      {"member with six words", decode_udp_member(token_then(t, "node 10.0.0.1 80 10.0.0.2 81 x")).has_value()},
      {"member with node port 0", decode_udp_member(token_then(t, "node 10.0.0.1 0 10.0.0.2 81")).has_value()},
      {"member with port 65536", decode_udp_member(token_then(t, "node 10.0.0.1 80 10.0.0.2 65536")).has_value()},
      {"member with a port not a number", decode_udp_member(token_then(t, "node 10.0.0.1 8x 10.0.0.2 81")).has_value()},
      {"heartbeat with port 0", decode_heartbeat(bytes_of("node 10.0.0.1 0")).address.has_value()},
      {"heartbeat without a port", decode_heartbeat(bytes_of("node 10.0.0.1")).address.has_value()},
      {"located without a port", decode_node_address(bytes_of("10.0.0.1")).has_value()},
      {"located with an empty port", decode_node_address(bytes_of("10.0.0.1 ")).has_value()},
      {"located with port 70000", decode_node_address(bytes_of("10.0.0.1 70000")).has_value()},
      {"located with a sign", decode_node_address(bytes_of("10.0.0.1 -1")).has_value()},
      {"located with trailing text", decode_node_address(bytes_of("10.0.0.1 80 x")).has_value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.decoded);
  }
  // An origin name too long for its length byte is not sent at all.
  EXPECT_FALSE(encode_delivery(1, 1, std::string(256, 'n'), Bytes{}).has_value());
  // 255 is the largest length one byte can hold, so this name still goes out.
  EXPECT_TRUE(encode_delivery(1, 1, std::string(255, 'n'), Bytes{}).has_value());
}

}  // namespace
}  // namespace zantvelk::node_message
