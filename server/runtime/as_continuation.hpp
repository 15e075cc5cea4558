#pragma once
// A completion token adapter that marks an operation as the continuation of
// the handler that starts it, e.g.
//   co_await socket.async_wait(wait_read, as_continuation(as_tuple(use_awaitable)));
//
// Saying so lets an operation that completes at once (a TLS read served from
// bytes the engine already holds, a socket that was ready) queue its handler
// on the current thread instead of waking another worker. A coroutine on a
// strand of a multi-threaded io_context would otherwise be handed from thread
// to thread at nearly every step. Only for a chain of operations where each
// one is started by the handler of the one before.

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace zantvelk {

// The wrapped handler, unchanged but for the continuation mark: its executor,
// allocator and cancellation slot are passed through (associator below).
template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  Handler handler_;
};

template <class Handler>
bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
  return true;
}

// Wraps whatever handler `token` makes into a ContinuationHandler.
template <class Token>
struct AsContinuation {
  Token token;
};

template <class Token>
constexpr AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

}  // namespace zantvelk

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, zantvelk::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const zantvelk::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const zantvelk::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

template <class Token, class... Signatures>
struct boost::asio::async_result<zantvelk::AsContinuation<Token>, Signatures...> {
  template <class Initiation>
  struct Wrap {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) && {
      std::move(initiation)(zantvelk::ContinuationHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return boost::asio::async_initiate<const Token&, Signatures...>(
        Wrap<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, token.token,
        std::forward<Args>(args)...);
  }
};

