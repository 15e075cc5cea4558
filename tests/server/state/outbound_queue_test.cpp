/*
 * Drives a bounded queue with coroutine senders and one receiver on a single-threaded io_context.
 * Each send reports through an optional<bool>: empty while it waits for room, true once its packet
 * is queued, false when the receiver is gone. Nothing moves until settle() runs the context, so
 * the tests alternate between starting sends, settling and looking at the results.
 */
#include "server/state/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zantvelk {
namespace {

using namespace std::chrono_literals;

Packet wake(std::string text) { return Packet{msg::WakeForward{std::move(text)}}; }

struct QueueTest : ::testing::Test {
  asio::io_context io;
  // Starts a send; `done` gets its result.
  void start_send(const OutboundSender& s, std::string text, std::optional<bool>& done) {
    // The sender and `done` are captured by reference and must outlive the send, even one left
    // waiting; the text is copied.
    asio::co_spawn(io, [&s, text, &done]() -> asio::awaitable<void> {
      Packet p = wake(text);
      done = co_await s.send(std::move(p));
    }, asio::detached);
  }
  void settle() {
    // Without the restart, a context that ran out of work earlier would return at once. The time
    // limit bounds the run while a send is still waiting.
    io.restart();
    io.run_for(20ms);
  }
};

TEST_F(QueueTest, MessagesQueuedBeforeTheLastSenderWentAreStillTaken) {
  OutboundReceiver rx(io.get_executor());
  std::optional<bool> a, b;
  {
    auto sender = rx.make_sender();
    start_send(sender, "one", a);
    start_send(sender, "two", b);
    settle();
  }  // the last sending handle goes here
  EXPECT_EQ(a, true);
  EXPECT_EQ(b, true);
  // Finished means both that no sender is left and that the queue is empty; two packets still
  // remain here.
  EXPECT_FALSE(rx.finished());
  EXPECT_EQ(rx.try_receive(), wake("one"));
  EXPECT_EQ(rx.try_receive(), wake("two"));
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(rx.finished());
}

TEST_F(QueueTest, FullQueueWaitsForRoomAndClosingFailsWaitersAtOnce) {
  auto rx = std::make_unique<OutboundReceiver>(io.get_executor(), 2);
  auto sender = rx->make_sender();
  std::optional<bool> r1, r2, r3, r4;
  start_send(sender, "1", r1);
  start_send(sender, "2", r2);
  start_send(sender, "3", r3);
  settle();
  EXPECT_EQ(r1, true);
  EXPECT_EQ(r2, true);
  EXPECT_FALSE(r3);  // waiting for room
  EXPECT_EQ(rx->try_receive(), wake("1"));
  settle();
  EXPECT_EQ(r3, true);
  // The queue holds "2" and "3" again, its capacity of two, so this send has to wait.
  start_send(sender, "4", r4);
  settle();
  EXPECT_FALSE(r4);
  EXPECT_FALSE(sender.is_closed());
  rx.reset();  // the receiver goes: the waiting send fails at once
  settle();
  EXPECT_EQ(r4, false);
  EXPECT_TRUE(sender.is_closed());
  auto copy = sender;  // closedness is seen through every handle
  EXPECT_TRUE(copy.is_closed());
  std::optional<bool> r5;
  start_send(copy, "5", r5);
  settle();
  EXPECT_EQ(r5, false);
}

}  // namespace
}  // namespace zantvelk
