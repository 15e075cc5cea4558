#include "server/udp_service.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/udp_rendezvous.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Datagrams taken per system call. Loopback measurements: 32 gets nearly all of
// the gain over one call per datagram; larger batches add memory, not speed.
constexpr std::size_t UDP_BATCH = 32;

// Slots sit slightly more than one receive buffer apart so that the headers of
// a batch do not all land in the same cache sets.
constexpr std::size_t UDP_SLOT_STRIDE = UDP_RECEIVE_BUFFER_LEN + 320;

// After this many back-to-back full batches the task lets other work on its
// thread run; under a flood it would otherwise never give the thread back.
constexpr unsigned FULL_BATCHES_BEFORE_YIELD = 8;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Every buffer of one receive-decide-send round, allocated once.
class UdpBatch {
 public:
  UdpBatch() {
    // calloc: zero-filled as the protocol wants, and the system hands out the
    // pages lazily, so slots only cost memory once large datagrams touch them.
    slots_.reset(static_cast<std::uint8_t*>(std::calloc(UDP_BATCH, UDP_SLOT_STRIDE)));
    if (!slots_) throw std::bad_alloc();
    for (std::size_t i = 0; i < UDP_BATCH; ++i) {
      receive_iov_[i] = iovec{slots_.get() + i * UDP_SLOT_STRIDE, UDP_RECEIVE_BUFFER_LEN};
      received_[i].msg_hdr = msghdr{};
      received_[i].msg_hdr.msg_iov = &receive_iov_[i];
      received_[i].msg_hdr.msg_iovlen = 1;
      received_[i].msg_hdr.msg_name = &sources_[i];
      outgoing_[i].msg_hdr = msghdr{};
      outgoing_[i].msg_hdr.msg_iov = &send_iov_[i];
      outgoing_[i].msg_hdr.msg_iovlen = 1;
      outgoing_[i].msg_hdr.msg_name = &destinations_[i];
    }
  }

  // Takes whatever datagrams are queued, up to UDP_BATCH, without waiting.
  // Returns how many, or -1 with errno set.
  int receive(int fd) {
    for (std::size_t i = 0; i < UDP_BATCH; ++i) {
      received_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      received_[i].msg_hdr.msg_controllen = 0;
      received_[i].msg_hdr.msg_flags = 0;
    }
    return ::recvmmsg(fd, received_.data(), UDP_BATCH, MSG_DONTWAIT, nullptr);
  }

  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return {slots_.get() + i * UDP_SLOT_STRIDE, received_[i].msg_len};
  }
  std::optional<SocketAddress> source(std::size_t i) const {
    return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[i]),
                                        received_[i].msg_hdr.msg_namelen);
  }
  UdpReplyBuffer& reply_buffer(std::size_t i) { return replies_[i]; }

  void queue(const UdpSend& send) {
    const std::size_t i = queued_++;
    outgoing_[i].msg_hdr.msg_namelen = send.destination.to_sockaddr(destinations_[i]);
    send_iov_[i] = iovec{const_cast<std::uint8_t*>(send.bytes.data()), send.bytes.size()};
  }
  std::size_t queued() const { return queued_; }
  mmsghdr* outgoing(std::size_t from) { return outgoing_.data() + from; }
  void clear_queue() { queued_ = 0; }

 private:
  std::unique_ptr<std::uint8_t, FreeDeleter> slots_;
  std::array<iovec, UDP_BATCH> receive_iov_{};
  std::array<sockaddr_storage, UDP_BATCH> sources_{};
  std::array<mmsghdr, UDP_BATCH> received_{};

  std::array<UdpReplyBuffer, UDP_BATCH> replies_{};
  std::array<iovec, UDP_BATCH> send_iov_{};
  std::array<sockaddr_storage, UDP_BATCH> destinations_{};
  std::array<mmsghdr, UDP_BATCH> outgoing_{};
  std::size_t queued_ = 0;
};

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Sends everything queued, in order. A full send buffer is waited out; any
// other failure drops just that datagram, unreported.
asio::awaitable<void> send_queued(udp::socket& socket, UdpBatch& batch) {
  std::size_t sent = 0;
  while (sent < batch.queued()) {
    const int n = ::sendmmsg(socket.native_handle(), batch.outgoing(sent),
                             static_cast<unsigned>(batch.queued() - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && would_block(errno)) {
      auto [ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec && !socket.is_open()) break;
    } else {
      ++sent;  // this datagram's error is discarded; the rest still go
    }
  }
  batch.clear_queue();
}

asio::awaitable<void> run_udp_service(udp::socket socket, UdpRelayGrantsHandle grants) {
  UdpRendezvous rendezvous(std::move(grants));
  auto batch = std::make_unique<UdpBatch>();
  error_code ignored;
  socket.non_blocking(true, ignored);
  unsigned full_batches = 0;

  for (;;) {
    const int received = batch->receive(socket.native_handle());
    if (received < 0) {
      if (would_block(errno)) {
        full_batches = 0;
        // Edge-triggered readiness: only waited for once the queue is drained.
        auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec && !socket.is_open()) co_return;  // closed from outside; nothing else ends the service
      }
      // Every other receive error is discarded, including the ones an ICMP
      // message about an earlier send leaves on the socket.
      continue;
    }

    // One clock reading per batch: every datagram of it was already queued in
    // the socket when the clock was read, and rules are in whole seconds.
    const MonoClock::time_point now = MonoClock::now();
    for (int i = 0; i < received; ++i) {
      const auto source = batch->source(static_cast<std::size_t>(i));
      if (!source) continue;  // not an IP sender: cannot happen on an IP socket
      const auto send = rendezvous.handle_datagram(batch->datagram(static_cast<std::size_t>(i)), *source, now,
                                                   batch->reply_buffer(static_cast<std::size_t>(i)));
      if (send) batch->queue(*send);
    }
    if (batch->queued() > 0) co_await send_queued(socket, *batch);

    if (static_cast<std::size_t>(received) == UDP_BATCH && ++full_batches == FULL_BATCHES_BEFORE_YIELD) {
      full_batches = 0;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
  }
}

}  // namespace

void tune_udp_socket(udp::socket& socket) {
  error_code ignored;  // best effort: the system caps both at its own limits
  socket.set_option(asio::socket_base::receive_buffer_size(UDP_SOCKET_BUFFER_BYTES), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(UDP_SOCKET_BUFFER_BYTES), ignored);
}

void start_udp_service(udp::socket socket, UdpRelayGrantsHandle grants) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, run_udp_service(std::move(socket), std::move(grants)), asio::detached);
}

}  // namespace zantvelk
