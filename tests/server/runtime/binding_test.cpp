/*
 * Covers the way from a listen text to bound sockets: parsing into a numeric endpoint or a host
 * and port, formatting an endpoint back to text, trying candidates in order, and binding a UDP
 * socket beside the TCP listener. The socket tests use the real network stack on loopback. They
 * bind port 0, let the kernel choose a free port, and read it back with local_endpoint before
 * using it again.
 */
#include "server/runtime/binding.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace zantvelk {
namespace {

namespace ip = asio::ip;

TEST(BindingTest, ListenTextForms) {
  struct Case {
    const char* text;
    // The alternative held here selects the check: an endpoint or HostPort is the expected value,
    // a string is the expected error message.
    std::variant<tcp::endpoint, HostPort, std::string> expected;
  } cases[] = {
      {"0.0.0.0:28482", tcp::endpoint(ip::address_v4::any(), 28482)},
      {"127.0.0.1:0", tcp::endpoint(ip::address_v4::loopback(), 0)},
      {"127.0.0.1:00080", tcp::endpoint(ip::address_v4::loopback(), 80)},
      {"[::1]:80", tcp::endpoint(ip::address_v6::loopback(), 80)},
      {"[::]:65535", tcp::endpoint(ip::address_v6::any(), 65535)},
      {"[::ffff:127.0.0.1]:9", tcp::endpoint(ip::make_address_v6("::ffff:127.0.0.1"), 9)},
      {"[fe80::1%7]:9", tcp::endpoint(ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 7), 9)},
      // Not numeric socket addresses: host and port, split at the last colon.
      {"localhost:8080", HostPort{"localhost", 8080}},
      {"127.000.0.1:5", HostPort{"127.000.0.1", 5}},  // leading zeros are no dotted address
      {"::1:80", HostPort{"::1", 80}},
      {"[fe80::1%eth0]:9", HostPort{"[fe80::1%eth0]", 9}},
      {":80", HostPort{"", 80}},
      {"host:0", HostPort{"host", 0}},
      {"localhost", std::string("invalid socket address")},
      {"", std::string("invalid socket address")},
      {"127.0.0.1:70000", std::string("invalid port value")},
      {"[::1]:65536", std::string("invalid port value")},
      {"localhost:", std::string("invalid port value")},
      {"localhost:+80", std::string("invalid port value")},
      {"localhost:-1", std::string("invalid port value")},
      {"localhost:8o", std::string("invalid port value")},
      {"[::1]", std::string("invalid port value")},  // last colon is inside the brackets
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_listen_text(c.text);
    // A row that expects an error must leave the loop body here, because parsed then holds no
    // value to dereference below.
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    if (const auto* endpoint = std::get_if<tcp::endpoint>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<tcp::endpoint>(*parsed));
      EXPECT_EQ(std::get<tcp::endpoint>(*parsed), *endpoint);
      // Each side reduces to a bool that is true for an IPv6 address with a non-zero scope id. The
      // is_v6 test has to come first, since to_v6 throws for an IPv4 address.
      EXPECT_EQ(std::get<tcp::endpoint>(*parsed).address().is_v6() &&
                    std::get<tcp::endpoint>(*parsed).address().to_v6().scope_id(),
                endpoint->address().is_v6() && endpoint->address().to_v6().scope_id());
    } else {
      ASSERT_TRUE(std::holds_alternative<HostPort>(*parsed));
      EXPECT_EQ(std::get<HostPort>(*parsed), std::get<HostPort>(c.expected));
    }
  }
}

TEST(BindingTest, EndpointText) {
  EXPECT_EQ(endpoint_text(tcp::endpoint(ip::make_address("10.1.2.3"), 28482)), "10.1.2.3:28482");
  EXPECT_EQ(endpoint_text(tcp::endpoint(ip::address_v6::loopback(), 80)), "[::1]:80");
  // There are two zero runs of equal length; the first is shortened to "::" and the second is
  // written out.
  EXPECT_EQ(endpoint_text(tcp::endpoint(ip::make_address("2001:db8:0:0:1:0:0:1"), 1)), "[2001:db8::1:0:0:1]:1");
  EXPECT_EQ(endpoint_text(tcp::endpoint(ip::make_address("::ffff:1.2.3.4"), 2)), "[::ffff:1.2.3.4]:2");
  // The scope id follows the address as a number, inside the brackets, so the port still comes
  // after the closing bracket.
  EXPECT_EQ(endpoint_text(tcp::endpoint(ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 3), 4)),
            "[fe80::1%3]:4");
}

class BindingSockets : public ::testing::Test {
 protected:
  // Declared before executor_, whose initialiser reads it: members are initialised in declaration
  // order. Sockets made in a test body are locals, so they are destroyed before this context.
  asio::io_context io_;
  asio::any_io_executor executor_ = io_.get_executor();
};

// SO_REUSEADDR so that a restart binds despite TIME-WAIT; never SO_REUSEPORT,
// which would let another listener share the port.
TEST_F(BindingSockets, ListenerReusesAddressButNeverSharesThePort) {
  const tcp::endpoint any_port(ip::address_v4::loopback(), 0);
  auto listener = listen_on_first(executor_, std::span(&any_port, 1));
  ASSERT_TRUE(listener.has_value()) << listener.error();
  auto flag = [&](int option) {
    // Starts at a value that neither expectation below accepts, so a failed getsockopt cannot pass
    // for an option that is off.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(listener->native_handle(), SOL_SOCKET, option, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(flag(SO_REUSEADDR), 1);
  EXPECT_EQ(flag(SO_REUSEPORT), 0);

  // A second listener on the live port is refused, with or without the option.
  const tcp::endpoint same = listener->local_endpoint();
  // This endpoint carries the port the kernel assigned, not 0, so the bind collides with the first
  // listener, which is still open.
  auto second = listen_on_first(executor_, std::span(&same, 1));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::strerror(EADDRINUSE));
  EXPECT_NE(listener->local_endpoint().port(), 0);

  // It listens: a client connects.
  tcp::socket client(io_);
  boost::system::error_code ec;
  // No accept is needed: the kernel completes the handshake for a listening socket and queues the
  // connection in its backlog.
  client.connect(listener->local_endpoint(), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(BindingSockets, TriesCandidatesInOrderAndReportsTheLastError) {
  const tcp::endpoint any_port(ip::address_v4::loopback(), 0);
  auto taken = listen_on_first(executor_, std::span(&any_port, 1));
  ASSERT_TRUE(taken.has_value());
  const tcp::endpoint busy = taken->local_endpoint();

  // A first candidate that cannot bind is passed over.
  std::vector<tcp::endpoint> candidates = {busy, any_port};
  // The busy port fails first, then port 0 succeeds. The new port must differ from the busy one
  // because `taken` still holds that.
  auto second = listen_on_first(executor_, candidates);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(second->local_endpoint().port(), busy.port());

  // Every candidate fails: the last attempt's error. 192.0.2.1 is on no local interface.
  candidates = {busy, tcp::endpoint(ip::make_address("192.0.2.1"), 0)};
  auto none = listen_on_first(executor_, candidates);
  ASSERT_FALSE(none.has_value());
  // The two candidates fail for different reasons, address in use and then address not available,
  // which is how the text shows whose error is returned.
  EXPECT_EQ(none.error(), std::strerror(EADDRNOTAVAIL));

  // With no candidates there is no failed system call to quote, so a fixed message is expected.
  auto empty = listen_on_first(executor_, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "could not resolve to any address");
}

TEST_F(BindingSockets, HostNameResolvedOffTheCallersThread) {
  asio::thread_pool pool(1);
  // Runs bind_tcp_listener to completion and hands back its result. The coroutine refers to `text`
  // and `out` on this stack frame, so the frame must not be left before io_.run() has returned.
  auto bind = [&](std::string text) {
    std::optional<Result<tcp::acceptor, std::string>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { out.emplace(co_await bind_tcp_listener(text, pool)); },
        asio::detached);
    // A context that has run out of work stays stopped, and run() would then return at once. This
    // helper is called repeatedly on the same context, so it has to be restarted.
    io_.restart();
    io_.run();  // returns once the coroutine is done: nothing else keeps it busy
    return std::move(*out);
  };

  auto listener = bind("localhost:0");
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_TRUE(listener->local_endpoint().address().is_loopback());
  EXPECT_NE(listener->local_endpoint().port(), 0);

  auto refused = bind("nocolon");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid socket address");

  // The .invalid top-level domain is reserved and never resolves. The resolver's wording varies
  // between systems, so only a non-empty message is required.
  auto unknown = bind("no-such-host.invalid:1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().empty());
}

TEST_F(BindingSockets, UdpBindsExactlyTheListenerAddress) {
  const tcp::endpoint any_port(ip::address_v4::loopback(), 0);
  auto listener = listen_on_first(executor_, std::span(&any_port, 1));
  ASSERT_TRUE(listener.has_value());
  const tcp::endpoint local = listener->local_endpoint();

  // TCP and UDP have separate port spaces, so the same address and port number can be bound while
  // the TCP listener is open.
  auto udp_socket = bind_udp_socket(executor_, local);
  ASSERT_TRUE(udp_socket.has_value()) << udp_socket.error();
  EXPECT_EQ(udp_socket->local_endpoint(), udp::endpoint(local.address(), local.port()));

  // The port is now taken for UDP as well.
  auto again = bind_udp_socket(executor_, local);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::strerror(EADDRINUSE));
}

}  // namespace
}  // namespace zantvelk
