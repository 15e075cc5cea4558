#include "server/udp/udp_service.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/udp/udp_rendezvous.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

// Datagrams taken per receive call, and so at most sent per round.
constexpr std::size_t UDP_BATCH = 32;

// Slots sit slightly more than one receive buffer apart so that the headers of
// a batch do not all land in the same cache sets.
constexpr std::size_t UDP_SLOT_STRIDE = UDP_RECEIVE_BUFFER_LEN + 320;

// After this many back-to-back full batches the task lets other work on its
// thread run; under a flood it would otherwise never give the thread back.
constexpr unsigned FULL_BATCHES_BEFORE_YIELD = 8;

// Consecutive datagrams of one size to one destination leave as one segmented
// send (UDP generic segmentation offload): the kernel walks routing, output
// and device once per group instead of once per datagram, and the receiver
// still gets each datagram exactly as it would have from separate sends.
// Only sizes that fit the smallest IPv6 path (1280 - 48 bytes of headers) are
// grouped, since a segment may not exceed the path MTU where a lone datagram
// would merely be fragmented.
constexpr std::size_t MAX_SEGMENT_BYTES = 1232;
constexpr std::size_t MAX_SEGMENTS = 64;         // the kernel's limit per send
constexpr std::size_t MAX_GROUP_BYTES = 65000;   // one IP packet's worth
constexpr unsigned SEGMENTATION_FAILURES_BEFORE_GIVING_UP = 16;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The receive side of one round: slots, source addresses and headers for
// recvmmsg, allocated once.
class UdpReceiveBatch {
 public:
  UdpReceiveBatch() {
    // calloc: zero-filled as the protocol wants, and the system hands out the
    // pages lazily, so slots only cost memory once large datagrams touch them.
    slots_.reset(static_cast<std::uint8_t*>(std::calloc(UDP_BATCH, UDP_SLOT_STRIDE)));
    if (!slots_) throw std::bad_alloc();
    for (std::size_t i = 0; i < UDP_BATCH; ++i) {
      iov_[i] = iovec{slots_.get() + i * UDP_SLOT_STRIDE, UDP_RECEIVE_BUFFER_LEN};
      headers_[i].msg_hdr.msg_iov = &iov_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_name = &sources_[i];
    }
  }

  // Takes whatever datagrams are queued, up to UDP_BATCH, without waiting.
  // Returns how many, or -1 with errno set.
  int receive(int fd) {
    for (auto& h : headers_) {
      h.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      h.msg_hdr.msg_flags = 0;
    }
    return ::recvmmsg(fd, headers_.data(), UDP_BATCH, MSG_DONTWAIT, nullptr);
  }

  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return {slots_.get() + i * UDP_SLOT_STRIDE, headers_[i].msg_len};
  }
  std::optional<SocketAddress> source(std::size_t i) const {
    return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[i]),
                                        headers_[i].msg_hdr.msg_namelen);
  }
  UdpReplyBuffer& reply_buffer(std::size_t i) { return replies_[i]; }

 private:
  std::unique_ptr<std::uint8_t, FreeDeleter> slots_;
  std::array<iovec, UDP_BATCH> iov_{};
  std::array<sockaddr_storage, UDP_BATCH> sources_{};
  std::array<mmsghdr, UDP_BATCH> headers_{};
  std::array<UdpReplyBuffer, UDP_BATCH> replies_{};
};

// The sends of one round in order, as sendmmsg messages: one per datagram, or
// one per group of datagrams when segmentation is on.
class UdpSendQueue {
 public:
  explicit UdpSendQueue(bool segmentation) : segmentation_(segmentation) {}

  void push(const UdpSend& send) {
    const std::size_t size = send.bytes.size();
    iovec datagram{const_cast<std::uint8_t*>(send.bytes.data()), size};
    if (segmentation_ && message_count_ > 0) {
      Group& g = groups_[message_count_ - 1];
      // Every segment but the last has the group's size; a shorter one ends it.
      if (!g.closed && size <= g.segment && g.segment <= MAX_SEGMENT_BYTES && g.count < MAX_SEGMENTS &&
          g.bytes + size <= MAX_GROUP_BYTES && g.destination == send.destination) {
        iov_[iov_count_++] = datagram;
        ++g.count;
        g.bytes += size;
        g.closed = size < g.segment;
        return;
      }
    }
    const std::size_t m = message_count_++;
    groups_[m] = Group{send.destination, iov_count_, 1, size, size, false};
    iov_[iov_count_++] = datagram;
    msghdr& h = messages_[m].msg_hdr;
    h = msghdr{};
    h.msg_name = &destinations_[m];
    h.msg_namelen = send.destination.to_sockaddr(destinations_[m]);
    h.msg_iov = &iov_[groups_[m].first];
  }

  // Completes the messages; call once after the last push of a round.
  void seal() {
    for (std::size_t m = 0; m < message_count_; ++m) {
      msghdr& h = messages_[m].msg_hdr;
      h.msg_iovlen = groups_[m].count;
      if (groups_[m].count > 1) {
        h.msg_control = control_[m].bytes;
        h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(groups_[m].segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
  }

  std::size_t size() const { return message_count_; }
  mmsghdr* messages_from(std::size_t m) { return messages_.data() + m; }
  bool is_group(std::size_t m) const { return groups_[m].count > 1; }

  // The message of datagram `k` of group `m` on its own.
  msghdr single(std::size_t m, std::size_t k) {
    msghdr h{};
    h.msg_name = &destinations_[m];
    h.msg_namelen = messages_[m].msg_hdr.msg_namelen;
    h.msg_iov = &iov_[groups_[m].first + k];
    h.msg_iovlen = 1;
    return h;
  }
  std::size_t count_in(std::size_t m) const { return groups_[m].count; }

  // A group the kernel refused is resent datagram by datagram; when that keeps
  // happening the kernel or the device cannot segment, so stop asking it to.
  void segmentation_failed() {
    if (++segmentation_failures_ >= SEGMENTATION_FAILURES_BEFORE_GIVING_UP) segmentation_ = false;
  }
  void sent_from(std::size_t first, std::size_t count) {
    for (std::size_t m = first; m < first + count; ++m)
      if (is_group(m)) segmentation_failures_ = 0;
  }

  void clear() {
    message_count_ = 0;
    iov_count_ = 0;
  }

 private:
  struct Group {
    SocketAddress destination;
    std::size_t first = 0;    // index into iov_
    std::size_t count = 0;    // datagrams
    std::size_t segment = 0;  // size of each but the last
    std::size_t bytes = 0;
    bool closed = false;
  };
  struct ControlBuffer {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };

  bool segmentation_;
  unsigned segmentation_failures_ = 0;
  std::array<iovec, UDP_BATCH> iov_{};
  std::size_t iov_count_ = 0;
  std::array<Group, UDP_BATCH> groups_{};
  std::array<sockaddr_storage, UDP_BATCH> destinations_{};
  std::array<mmsghdr, UDP_BATCH> messages_{};
  std::array<ControlBuffer, UDP_BATCH> control_{};
  std::size_t message_count_ = 0;
};

// One datagram on its own; a full send buffer is waited out, errors dropped.
asio::awaitable<void> send_single(udp::socket& socket, const msghdr& message) {
  for (;;) {
    if (::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT) >= 0) co_return;
    if (errno == EINTR) continue;
    if (!would_block(errno)) co_return;
    auto [ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec && !socket.is_open()) co_return;
  }
}

// Sends everything queued, in order. A full send buffer is waited out; any
// other failure drops just that datagram, unreported.
asio::awaitable<void> send_queued(udp::socket& socket, UdpSendQueue& queue) {
  queue.seal();
  std::size_t next = 0;
  while (next < queue.size()) {
    const int n = ::sendmmsg(socket.native_handle(), queue.messages_from(next),
                             static_cast<unsigned>(queue.size() - next), MSG_DONTWAIT);
    if (n > 0) {
      queue.sent_from(next, static_cast<std::size_t>(n));
      next += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && would_block(errno)) {
      auto [ec] = co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec && !socket.is_open()) break;
    } else {
      if (queue.is_group(next)) {
        // Refused as a group (path MTU, a device that cannot segment): each
        // datagram still deserves its own attempt.
        queue.segmentation_failed();
        for (std::size_t k = 0; k < queue.count_in(next); ++k) co_await send_single(socket, queue.single(next, k));
      }
      ++next;  // a lone datagram's error is discarded; the rest still go
    }
  }
  queue.clear();
}

bool kernel_segments_udp(udp::socket& socket) {
  int off = 0;  // asks for nothing, only whether the option exists
  return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
}

OwnAddresses own_addresses_of(udp::socket& socket) {
  error_code local_error;
  const auto local = socket.local_endpoint(local_error);
  if (local_error) return {};
  auto bound = SocketAddress::from_sockaddr(local.data(), static_cast<socklen_t>(local.size()));
  return bound ? OwnAddresses::of(*bound) : OwnAddresses{};
}

// What the service's tasks share; all of them run on the group's executor,
// one at a time, so nothing here is locked.
struct UdpServiceCore {
  UdpServiceCore(udp::socket s, UdpRelayGrantsHandle grants, OwnAddresses own, UdpObserver& observer)
      : socket(std::move(s)), rendezvous(std::move(grants), std::move(own), observer) {}
  udp::socket socket;
  std::optional<udp::socket> node_socket;
  UdpRendezvous rendezvous;
};

asio::awaitable<void> run_udp_service(std::shared_ptr<UdpServiceCore> core) {
  udp::socket& socket = core->socket;
  UdpRendezvous& rendezvous = core->rendezvous;
  auto batch = std::make_unique<UdpReceiveBatch>();
  auto queue = std::make_unique<UdpSendQueue>(kernel_segments_udp(socket));
  // Datagrams for other nodes leave from the node socket, so that the far node
  // sees them come from the address it knows this node by.
  std::unique_ptr<UdpSendQueue> node_queue;
  if (core->node_socket) node_queue = std::make_unique<UdpSendQueue>(kernel_segments_udp(*core->node_socket));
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
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
      const auto source = batch->source(i);
      if (!source) continue;  // not an IP sender: cannot happen on an IP socket
      const auto send = rendezvous.handle_datagram(batch->datagram(i), *source, now, batch->reply_buffer(i));
      if (!send) continue;
      if (send->to_node) {
        if (node_queue) node_queue->push(*send);
      } else {
        queue->push(*send);
      }
    }
    if (queue->size() > 0) co_await send_queued(socket, *queue);
    if (node_queue && node_queue->size() > 0) co_await send_queued(*core->node_socket, *node_queue);

    if (static_cast<std::size_t>(received) == UDP_BATCH && ++full_batches == FULL_BATCHES_BEFORE_YIELD) {
      full_batches = 0;
      co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
  }
}

// The node socket: datagrams from other nodes, each handed to the member here.
asio::awaitable<void> run_node_side(std::shared_ptr<UdpServiceCore> core) {
  udp::socket& node_socket = *core->node_socket;
  auto buffer = std::make_unique<std::array<std::uint8_t, UDP_RECEIVE_BUFFER_LEN>>();
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await node_socket.async_receive_from(asio::buffer(*buffer), from,
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!node_socket.is_open()) co_return;
      continue;  // as on the Velk socket, receive errors are discarded
    }
    const auto source = SocketAddress::from_sockaddr(from.data(), static_cast<socklen_t>(from.size()));
    if (!source) continue;
    const auto send =
        core->rendezvous.handle_node_datagram(std::span<const std::uint8_t>(buffer->data(), n), *source, MonoClock::now());
    if (!send) continue;
    // To the member from the Velk socket, the address it talks to.
    sockaddr_storage to{};
    msghdr message{};
    iovec datagram{const_cast<std::uint8_t*>(send->bytes.data()), send->bytes.size()};
    message.msg_name = &to;
    message.msg_namelen = send->destination.to_sockaddr(to);
    message.msg_iov = &datagram;
    message.msg_iovlen = 1;
    co_await send_single(core->socket, message);
  }
}

}  // namespace

void tune_udp_socket(udp::socket& socket) {
  error_code ignored;  // best effort: the system caps both at its own limits
  socket.set_option(asio::socket_base::receive_buffer_size(UDP_SOCKET_BUFFER_BYTES), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(UDP_SOCKET_BUFFER_BYTES), ignored);
}

RemoteMemberSink start_udp_service(udp::socket socket, UdpRelayGrantsHandle grants, TaskGroup& tasks,
                                   std::optional<UdpNodeSide> node_side, UdpObserver& observer) {
  // The tasks' executor, which runs them one at a time: what the sink posts
  // touches what they share.
  auto executor = tasks.executor();
  OwnAddresses own = own_addresses_of(socket);
  auto core = std::make_shared<UdpServiceCore>(std::move(socket), std::move(grants), std::move(own), observer);
  RemoteMemberSink sink;
  if (node_side) {
    core->rendezvous.link_nodes(own_addresses_of(node_side->socket), std::move(node_side->announce));
    core->node_socket.emplace(std::move(node_side->socket));
    tune_udp_socket(*core->node_socket);
    std::weak_ptr<UdpServiceCore> weak = core;
    sink.member = [executor, weak](const SessionToken& token, const SocketAddress& node, const SocketAddress& member) {
      asio::post(executor, [weak, token, node, member] {
        if (auto c = weak.lock()) c->rendezvous.add_remote_member(token, node, member, MonoClock::now());
      });
    };
    sink.node = [executor, weak](const SocketAddress& node) {
      asio::post(executor, [weak, node] {
        if (auto c = weak.lock()) c->rendezvous.add_node_address(node);
      });
    };
    tasks.spawn(run_node_side(core));
  }
  // The sockets close with the core, when the last of its tasks has ended.
  tasks.spawn(run_udp_service(std::move(core)));
  return sink;
}

}  // namespace zantvelk
