#pragma once
// The relay data path: once both connections of a relay are paired, every byte
// that arrives on one is written, unchanged and in order, to the other.

#include <cstddef>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "server/net/client_stream.hpp"

namespace zantvelk {

// Relayed bytes held in the server per direction at any time (in a buffer or
// in a pipe); a slow reader on one side slows the other side's sender by
// back-pressure, never by growing memory. A TLS session also holds the record
// it is decrypting or sending (up to ~17 KiB each way), as any TLS stream does.
inline constexpr std::size_t RELAY_BUFFER_SIZE = 8192;

// Descriptors of the open-file limit that relays leave to sockets: room for the
// most connections the server admits (MAX_CONNECTIONS), each with a joiner,
// and a few files besides. A relay runs on descriptors of its own (two epoll
// sets and, to splice, two pipes) only while the limit has room above this.
inline constexpr std::size_t RELAY_RESERVED_DESCRIPTORS = 2 * 4096 + 256;

// Copies both directions at once until both have ended, or at once when either
// fails (a read, write, write of 0 bytes or shutdown error): the other
// direction is then cancelled where it stands. End of input on one side is
// passed on as a half-close of the other side's sending half (TCP shutdown, or
// the TLS closure alert), while the opposite direction goes on. A TLS peer that
// ends its TCP stream without a closure alert is taken as having ended its
// input too. No time or idle limit. The outcome is not reported; both streams
// are closed when this returns.
//
// Both streams must be of the same kind. The calling coroutine must run on a
// strand (or a single-threaded io_context): both directions are driven from it
// and TLS streams are not safe for concurrent handlers.
//
// Plain TCP is spliced from socket to socket; for that SIGPIPE is set to be
// ignored process-wide, unless the program has installed a handler for it.
boost::asio::awaitable<void> relay_streams(ClientStream& requester, ClientStream& joiner);

// The error of a write that accepted no bytes.
enum class RelayError { write_zero = 1 };

const boost::system::error_category& relay_error_category();

inline boost::system::error_code make_error_code(RelayError e) {
  return {static_cast<int>(e), relay_error_category()};
}

}  // namespace zantvelk

template <>
struct boost::system::is_error_code_enum<zantvelk::RelayError> : std::true_type {};
