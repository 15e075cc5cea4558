/*
 * Drives read_packet and write_packet over a real loopback TCP connection, with the test holding
 * the raw client end and the fixture the server-side stream. Tests put bytes on the client socket
 * with blocking calls, then run one coroutine at a time on the fixture's io_context. The
 * FrameReader lives as long as the fixture, so successive reads in a test continue from whatever
 * an earlier one left unfinished. A frame is a four-byte big-endian length followed by the body,
 * whose first byte is the message type.
 */
#include "server/net/framing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// A server-side ClientStream and the raw client socket connected to it.
class FramingTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. Connecting before accepting works on one thread
  // because the kernel completes the connection into the listen backlog.
  FramingTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), client_(io_) {
    client_.connect(acceptor_.local_endpoint());
    stream_.emplace(acceptor_.accept());
  }

  // Runs one coroutine to its end on the calling thread and returns its result. An exception
  // thrown inside it comes out of f.get().
  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running the new coroutine.
    io_.restart();
    while (f.wait_for(0s) != std::future_status::ready) io_.run_for(10ms);
    return f.get();
  }

  void send(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> v;
    for (int b : bytes) v.push_back(static_cast<std::uint8_t>(b));
    asio::write(client_, asio::buffer(v));
  }

  // Passes the same reader_ each time, so a read that timed out can be resumed by the next call.
  ReadOutcome read(std::chrono::milliseconds limit = 500ms) {
    return run(read_packet(*stream_, reader_, limit));
  }

  // Declared first so that it is destroyed last: the sockets below must go before their context.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_;
  std::optional<ClientStream> stream_;
  FrameReader reader_;
};

// A packet or a timeout becomes a marker error, so a wrong outcome fails the comparison with a
// readable value instead of throwing on variant access.
PacketError error_of(const ReadOutcome& o) {
  auto* e = std::get_if<PacketError>(&o);
  return e ? *e : PacketError{PacketError::Kind::Io, 999, "not an error"};
}

// The cases share one connection and one reader, so a refused body must be consumed whole or the
// next case would not start at a prefix. In the last case the length 7 covers type 3, the
// four-byte ID 0x075BCD15 (123456789) and a two-byte zero length for the empty string.
TEST_F(FramingTest, ByteExamples) {
  struct Case {
    const char* name;
    std::vector<int> bytes;
    // Each row sets either packet or error, and the loop chooses its check by whether packet is
    // set.
    std::optional<Packet> packet;
    std::optional<PacketError> error;
  } cases[] = {
      {"empty body", {0, 0, 0, 0}, {}, PacketError::truncated()},
      {"KeepAlive", {0, 0, 0, 1, 9}, Packet{msg::KeepAlive{}}, {}},
      {"trailing byte", {0, 0, 0, 2, 9, 0}, {}, PacketError::trailing_bytes()},
      {"type 0", {0, 0, 0, 1, 0}, {}, PacketError::unknown_type(0)},
      {"type 20", {0, 0, 0, 1, 0x14}, {}, PacketError::unknown_type(20)},
      {"ConnectRequest", {0, 0, 0, 7, 3, 7, 0x5b, 0xcd, 0x15, 0, 0}, Packet{msg::ConnectRequest{123456789, ""}}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> v(c.bytes.begin(), c.bytes.end());
    asio::write(client_, asio::buffer(v));
    auto outcome = read();
    if (c.packet) {
      ASSERT_TRUE(std::holds_alternative<Packet>(outcome));
      EXPECT_EQ(std::get<Packet>(outcome), *c.packet);
    } else {
      EXPECT_EQ(error_of(outcome), *c.error);
    }
  }
}

TEST_F(FramingTest, TooLargeIsRefusedWithoutReadingTheBody) {
  // The prefix 0x01000001 is 16777217, and it alone must cause the refusal.
  send({1, 0, 0, 1, 0xAA});
  EXPECT_EQ(error_of(read()), PacketError::too_large(16777217));
  // The byte after the prefix is still in the stream.
  std::uint8_t next = 0;
  // The closure is a temporary that lives until the whole statement ends, so its captured
  // references stay valid while run() drives the coroutine.
  auto n = run([&]() -> asio::awaitable<std::size_t> {
    auto [ec, got] = co_await asio::async_read(*stream_, asio::buffer(&next, 1), asio::as_tuple(asio::use_awaitable));
    co_return got;
  }());
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(next, 0xAA);
}

TEST_F(FramingTest, LargestFrameIsAcceptedAndAwaited) {
  // The largest body of the catalogue, 131,091 bytes (0x00020013).
  send({0, 2, 0, 0x13, 12});
  // Only the type byte of the body was sent, so an accepted length shows as a timeout while
  // waiting for the rest, not as an error.
  EXPECT_TRUE(std::holds_alternative<TimedOut>(read(100ms)));
}

TEST_F(FramingTest, LongerThanAnyMessageIsTooLargeAtItsPrefix) {
  // One byte over the largest message body: no message can decode from it.
  send({0, 2, 0, 0x14, 12});
  EXPECT_EQ(error_of(read()), PacketError::too_large(131092));
}

TEST_F(FramingTest, TimeOutKeepsThePartialFrameForTheNextRead) {
  send({0, 0, 0});
  EXPECT_TRUE(std::holds_alternative<TimedOut>(read(100ms)));
  // Completes 0, 0, 0, 1, 9. Had the first three bytes been lost, 1 and 9 would be taken for the
  // start of a new prefix.
  send({1, 9});
  auto outcome = read();
  ASSERT_TRUE(std::holds_alternative<Packet>(outcome));
  EXPECT_TRUE(std::holds_alternative<msg::KeepAlive>(std::get<Packet>(outcome)));
}

TEST_F(FramingTest, EndOfStreamIsEarlyEof) {
  send({0, 0, 0, 1, 9, 0, 0});  // a whole frame, then two prefix bytes
  // Closes only the sending direction. The frame already sent must still be delivered before the
  // end inside the second prefix is reported.
  client_.shutdown(tcp::socket::shutdown_send);
  auto first = read();
  ASSERT_TRUE(std::holds_alternative<Packet>(first));
  EXPECT_EQ(error_of(read()), PacketError::io("early eof"));
}

// The frame is over 3,000 bytes long and goes out one byte per write call, so the reader must
// piece it together from short reads.
TEST_F(FramingTest, OneBytePerSegment) {
  Packet big{msg::PeerCandidates{{1, 2, 3}, std::string(3000, 'a'), "b"}};
  PacketError unused;
  auto bytes = frame_bytes(big, unused);
  std::thread writer([&] {
    for (auto b : bytes) {
      asio::write(client_, asio::buffer(&b, 1));
      if ((&b - bytes.data()) % 500 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto outcome = read(5s);
  // Joined before the assertions: an ASSERT that fails returns from the test, and destroying a
  // joinable thread ends the process.
  writer.join();
  ASSERT_TRUE(std::holds_alternative<Packet>(outcome));
  EXPECT_EQ(std::get<Packet>(outcome), big);
}

TEST_F(FramingTest, WritesOneFrameOrNothing) {
  auto written = run(write_packet(*stream_, Packet{msg::ServerError{"invalid relay access key"}}));
  EXPECT_TRUE(written.has_value());
  // 31 bytes are the 4-byte prefix and a body of 0x1B (27): one type byte, a two-byte string
  // length of 0x18 and 24 characters.
  std::vector<std::uint8_t> got(31);
  asio::read(client_, asio::buffer(got));
  std::vector<std::uint8_t> expected{0, 0, 0, 0x1B, 8, 0, 0x18};
  std::string text = "invalid relay access key";
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(got, expected);

  // 65536 is one more than a two-byte string length can hold. The error carries the size of the
  // string, not of the frame.
  auto refused = run(write_packet(*stream_, Packet{msg::ServerError{std::string(65536, 'x')}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PacketError::too_large(65536));
  // Without this, reading from the empty socket would block for good instead of reporting
  // would_block.
  client_.non_blocking(true);
  std::uint8_t b;
  error_code ec;
  client_.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);  // nothing was written
}

// An accepted descriptor the reactor does not watch yet, as the accept loop
// hands plain connections over: a frame already there is read at once, one
// that has to be waited for keeps its deadline and its partial bytes, and a
// reply larger than the send buffer takes arrives whole.
TEST_F(FramingTest, UnwatchedDescriptorReadsAtOnceAndWaitsWhenItMust) {
  // A connection of its own, whose accepted descriptor no reactor has seen.
  client_ = tcp::socket(io_);
  client_.connect(acceptor_.local_endpoint());
  const int fd = acceptor_.accept().release();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);  // as accept4 leaves it
  // Replaces the fixture's stream and hands ownership of the descriptor to the new one. The plain
  // fd stays usable below only while stream_ lives.
  stream_.emplace(io_.get_executor(), UniqueFd(fd), tcp::v4());

  send({0, 0, 0, 1, 9});
  auto first = read();
  ASSERT_TRUE(std::holds_alternative<Packet>(first));
  EXPECT_TRUE(std::holds_alternative<msg::KeepAlive>(std::get<Packet>(first)));

  send({0, 0, 0});
  EXPECT_TRUE(std::holds_alternative<TimedOut>(read(50ms)));
  send({1, 9});
  auto second = read();
  ASSERT_TRUE(std::holds_alternative<Packet>(second));
  EXPECT_TRUE(std::holds_alternative<msg::KeepAlive>(std::get<Packet>(second)));

  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const Packet big{msg::PeerCandidates{{1, 2, 3}, std::string(60000, 'a'), "b"}};
  PacketError unused;
  const auto expected = frame_bytes(big, unused);
  std::vector<std::uint8_t> got(expected.size());
  // Drains the client end while the write is in progress; a write that finds the buffers full
  // needs this to get room before its deadline.
  std::thread reader([&] { asio::read(client_, asio::buffer(got)); });
  auto written = run(write_packet(*stream_, big, 5s));
  reader.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zantvelk
