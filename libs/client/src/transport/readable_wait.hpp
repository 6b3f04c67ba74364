#pragma once
// A wait for a datagram socket to become readable, armed without a system call, for a reader that takes what the
// socket has queued with its own non-blocking reads until they find it empty.
//
// Asio's own readiness wait asks the system afresh each time it is armed (an epoll_ctl per wait): it cannot know
// whether the socket became readable while no wait was armed. The reactor does keep that knowledge for the
// socket's life (its registration is edge-triggered): every readiness event sets the descriptor's "try at once"
// flag for reads before the queued reads run, under the descriptor's lock, and a read armed while the flag is set
// is tried at once; a read that reports the socket exhausted clears it. This wait is such a read that does no I/O
// and always reports exhaustion, which the reader makes true by reading until it finds the socket empty before it
// arms the next one. So a wait armed after the look that found the socket empty completes at once when a datagram
// came since the last wait completed, and otherwise with the next datagram: none is missed, and an early datagram
// costs one wake that finds nothing.
//
// The socket's reads must all go this way: a speculative read (async_receive) armed after this wait completed and
// before the next datagram would not be tried at once.
//
//   start_readable_wait(reactor_of(socket), socket, [](std::error_code ec) { ... });

#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/version.hpp>

#include "zarn/runtime/asio.hpp"

namespace zarn::client {

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the readable wait relies on the epoll reactor's speculative reads");
// The reactor's workings it relies on are those of this Asio release; another one takes Asio's own wait until
// they have been read again.
inline constexpr bool kSpeculativeReadableWait = ASIO_VERSION == 102201;

template <class Socket>
asio::detail::reactor& reactor_of(Socket& socket) {
  return asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
}

namespace readable_wait_detail {

// The socket's descriptor and its reactor registration.
template <class Socket>
struct SocketAccess : Socket {
  static auto& implementation(Socket& s) { return (s.*&SocketAccess::impl_).get_implementation(); }
};

// Completes with success when the socket may be readable (or has failed), with operation_aborted when it is
// closed; destroyed unrun when the reactor goes.
template <class Handler>
class ReadableOp final : public asio::detail::reactor_op {
 public:
  explicit ReadableOp(Handler handler)
      : reactor_op(std::error_code(), &ReadableOp::perform, &ReadableOp::complete), handler_(std::move(handler)) {}

 private:
  static status perform(reactor_op*) { return done_and_exhausted; }

  static void complete(void* owner, asio::detail::operation* base, const std::error_code&, std::size_t) {
    auto* op = static_cast<ReadableOp*>(base);
    Handler handler = std::move(op->handler_);
    const std::error_code ec = op->ec_;
    op->~ReadableOp();
    asio::recycling_allocator<ReadableOp>().deallocate(op, 1);
    if (owner) std::move(handler)(ec);
  }

  Handler handler_;
};

}  // namespace readable_wait_detail

// Calls handler(ec) once, on a thread running the socket's context; never from within this call.
template <class Socket, class Handler>
void start_readable_wait(asio::detail::reactor& reactor, Socket& socket, Handler handler) {
  if constexpr (!kSpeculativeReadableWait) {
    (void)reactor;
    socket.async_wait(Socket::wait_read, std::move(handler));
  } else {
    using Op = readable_wait_detail::ReadableOp<Handler>;
    asio::recycling_allocator<Op> alloc;
    Op* op = alloc.allocate(1);
    ::new (static_cast<void*>(op)) Op(std::move(handler));
    auto& impl = readable_wait_detail::SocketAccess<Socket>::implementation(socket);
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op,
                     /*is_continuation=*/false, /*allow_speculative=*/true);
  }
}

}  // namespace zarn::client
