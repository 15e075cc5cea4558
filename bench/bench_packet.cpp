// Encode and decode cost of the body codec: the largest bodies the wire allows and
// the messages every connection sends most.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/packet.hpp"

namespace {

using namespace zantvelk;

// Times the body codec on sample packets built by small maker functions. Each maker is a template
// argument of encode, encode_reused and decode, which call it once before their loop, so building
// the sample is not timed. Throughput is the size of one encoded body times the iterations.
SessionToken sample_token() {
  SessionToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0x30 + i);
  return t;
}

// A candidate text of `len` bytes: ASCII, as Velks write them.
std::string candidates(std::size_t len) {
  const std::string unit = "udp 127.0.0.1:40000;tcp [::1]:40001;";
  std::string s;
  while (s.size() < len) s += unit;
  // Cuts the last repeat to the exact length: 200 bytes take six 36-byte units, 216 bytes, trimmed
  // to end after the sixth udp entry.
  s.resize(len);
  return s;
}

// The same length in two-byte characters, to price the validator's slow path.
std::string accented(std::size_t len) {
  std::string s;
  while (s.size() + 2 <= len) s += "\xC3\xA9";
  // An odd length is filled with one ASCII byte, so no character is split: 5 gives two accented
  // letters and an e.
  if (s.size() < len) s += 'e';
  return s;
}

Packet largest_candidates() {
  return msg::CandidateReport{sample_token(), candidates(MAX_STRING_LEN), candidates(MAX_STRING_LEN)};
}
Packet largest_candidates_accented() {
  return msg::CandidateReport{sample_token(), accented(MAX_STRING_LEN), accented(MAX_STRING_LEN)};
}
Packet full_presence_query() {
  std::vector<VelkId> ids;
  // The step keeps the IDs distinct: 100000000, 100003571, 100007142 and so on.
  for (VelkId i = 0; i < MAX_LIST_LEN; ++i) ids.push_back(100000000 + i * 3571);
  return msg::PresenceQuery{std::move(ids), "relay-access-key"};
}
Packet keep_alive() { return msg::KeepAlive{}; }
Packet incoming_connection() { return msg::IncomingConnection{sample_token(), 0}; }
Packet typical_peer_candidates() {
  return msg::PeerCandidates{sample_token(), candidates(200), candidates(200)};
}
Packet signed_register() {
  msg::Register m;
  m.velk_id = 123456789;
  // Filler bytes, not a genuine key or signature; nothing here verifies them.
  m.public_key.fill(0x5A);
  m.relay_key = "relay-access-key";
  m.timestamp = 1700000000;
  m.signature.fill(0xC3);
  return m;
}

template <Packet (*Make)()>
void encode(benchmark::State& state) {
  const Packet packet = Make();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = encode_packet(packet);
    // Dereferenced unchecked, so a maker must return a packet that encodes.
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// What a writer pays when it keeps one buffer per connection.
template <Packet (*Make)()>
void encode_reused(benchmark::State& state) {
  const Packet packet = Make();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later passes write into the storage the first one grew.
    out.clear();
    auto r = encode_packet_into(packet, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass clears first, so out holds exactly one body here.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

template <Packet (*Make)()>
void decode(benchmark::State& state) {
  const auto body = *encode_packet(Make());
  for (auto _ : state) {
    auto packet = decode_packet(body);
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The maker's name becomes the benchmark's name, so keep_alive yields encode/keep_alive,
// encode_reused/keep_alive and decode/keep_alive.
#define ZV_CODEC_BENCH(make)                                  \
  BENCHMARK(encode<make>)->Name("encode/" #make);             \
  BENCHMARK(encode_reused<make>)->Name("encode_reused/" #make); \
  BENCHMARK(decode<make>)->Name("decode/" #make)

ZV_CODEC_BENCH(largest_candidates);
ZV_CODEC_BENCH(largest_candidates_accented);
ZV_CODEC_BENCH(full_presence_query);
ZV_CODEC_BENCH(keep_alive);
ZV_CODEC_BENCH(incoming_connection);
ZV_CODEC_BENCH(typical_peer_candidates);
ZV_CODEC_BENCH(signed_register);

}  // namespace

BENCHMARK_MAIN();
