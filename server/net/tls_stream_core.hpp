#pragma once
// Access to the private state of Asio's ssl::stream<tcp::socket>: its engine
// (the SSL session on a BIO pair), the ciphertext it has read from the socket
// but not yet handed to the engine, and the guards that keep its operations
// from reading or writing the socket at the same time. Needed to send a
// closure alert without reading and to take a session off its stream.
//
// Written against Boost 1.81, the version the build requires.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace zantvelk {

boost::asio::ssl::detail::stream_core& stream_core_of(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

}  // namespace zantvelk
