#include "server/net/tls_stream_core.hpp"

namespace zantvelk {

namespace {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// ssl::stream keeps its stream_core private. An explicit instantiation may
// name a private member; the friend it defines hands the member pointer out.
template <class Tag, typename Tag::type Member>
struct ExposeMember {
  friend typename Tag::type member_pointer(Tag) { return Member; }
};

struct StreamCore {
  using type = boost::asio::ssl::detail::stream_core TlsStream::*;
  friend type member_pointer(StreamCore);
};

template struct ExposeMember<StreamCore, &TlsStream::core_>;

}  // namespace

boost::asio::ssl::detail::stream_core& stream_core_of(TlsStream& stream) {
  return stream.*member_pointer(StreamCore{});
}

}  // namespace zantvelk
