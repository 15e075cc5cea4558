#pragma once
// The relay data path: once both connections of a relay are paired, every byte
// that arrives on one is written, unchanged and in order, to the other.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "server/net/client_stream.hpp"
#include "server/relay/two_way_pipe.hpp"

namespace zantvelk {

// The kernel pipe a plain direction splices through. It holds pages only while
// relayed bytes are in flight. TLS directions hold TLS_RELAY_BUFFER_SIZE bytes
// in user space, and each session what it read from its socket (up to
// TLS_BULK_READ) and the record it is sending, as any TLS stream does.
inline constexpr std::size_t RELAY_PIPE_SIZE = 64 * 1024;

// The most one splice moves, from the socket into the pipe and on. What goes
// into a socket in one splice leaves as one packet of up to 64 KiB with its
// headers: a splice of 64 KiB leaves as a full packet and a small one, which
// costs the stack on both ends as much as the full one, and one of 32 KiB
// makes twice the packets of this size. Measured with bench/cores (4 workers,
// 8 and 64 relays): 60 KiB moved about 1.25x the bytes of 32 KiB (through a
// 32 KiB pipe) per core, 48 and 56 KiB a little less, 64 KiB and 96 KiB less
// than 32 KiB.
inline constexpr std::size_t RELAY_SPLICE_SIZE = 60 * 1024;

// The pipe of a relay one of whose ends is a link to another node (a relay
// bridged across two nodes, on either node). Measured with bench_cluster
// (ZV_BENCH_ONLY=relay): with 32 KiB the node reading the link spent about
// twice the CPU per byte of a relay on one node, and the bridged pair ran at
// about 0.8x of one node; with 64 KiB (or more) each node spends what one node
// does. A pipe holds pages only while relayed bytes are in flight. Its
// splices move the whole pipe, as measured there.
inline constexpr std::size_t LINK_RELAY_PIPE_SIZE = 64 * 1024;

// What a TLS direction holds in user space: one whole record (the most a
// record carries), so that each record read is written on as one record,
// with one send, instead of as two records of half its size.
inline constexpr std::size_t TLS_RELAY_BUFFER_SIZE = 16 * 1024;

// The two directions of a relay: up from the requester to the joiner, down back.
enum class RelayDirection { up, down };

// Told of relayed bytes as they pass, on the relay's own thread, once per chunk
// written to the other side: what the operator's counters need while a relay
// runs for hours. Called on the data path, so it must be cheap and must not
// wait; the relay engine knows nothing of what it does.
class RelayMeter {
 public:
  virtual void relayed(RelayDirection direction, std::size_t bytes) = 0;

 protected:
  ~RelayMeter() = default;
};

struct RelayOptions {
  std::size_t pipe_size = RELAY_PIPE_SIZE;
  // Each splice moves at most this much (and never more than the pipe holds).
  std::size_t splice_size = RELAY_SPLICE_SIZE;
  // Copying directions (TLS) let bytes wait in the destination socket for a
  // full segment while more follows at once (flushed before every wait).
  bool coalesce = true;
  // A relay that fails resets the joiner's end instead of closing it. Set when
  // that end is a link to another node: the far node's relay then fails too and
  // closes its Velk at once, as a relay on one node closes both Velks.
  bool reset_joiner_on_error = false;
  // Null: nobody is told until the relay ends (its RelayOutcome).
  RelayMeter* meter = nullptr;
};

// The two-way pipe between the two connections of a relay, until both
// directions have ended or either fails (a read, write, write of 0 bytes or
// shutdown error; the other direction is then abandoned where it stands). A
// clean end of input (a TCP FIN on plain TCP; the peer's closure alert on TLS)
// is passed on as a half-close of the other side's sending half (TCP shutdown,
// or our closure alert), while the opposite direction goes on. A TLS peer whose
// TCP stream ends without a closure alert has cut the stream, not ended it:
// that read fails, and no closure alert goes to the other side. No time or idle
// limit. Nothing is reported to the Velks; both streams are closed when this returns.
//
// Both streams must be on the calling coroutine's executor, which runs one
// handler at a time (a single-threaded worker, or a strand). Plain TCP is
// spliced from socket to socket through a pipe (or copied through user space
// if no pipe can be had); TLS goes through SSL_read and SSL_write.
// What a relay moved, each way, and its first error (none: both directions
// ended cleanly). For the operator's log and metrics only; the Velks are told nothing.
struct RelayOutcome {
  std::uint64_t up = 0;    // requester to joiner
  std::uint64_t down = 0;  // joiner to requester
  boost::system::error_code error;
};

boost::asio::awaitable<RelayOutcome> relay_streams(ClientStream& requester, ClientStream& joiner,
                                                   RelayOptions options = {});

}  // namespace zantvelk
