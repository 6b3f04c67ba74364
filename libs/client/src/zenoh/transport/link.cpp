#include "zarn/client/zenoh/transport/link.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/generic/datagram_protocol.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "transport/readable_wait.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/runtime/detail/wait.hpp"

namespace zarn::client::zenoh::transport {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using proto::View;

constexpr std::size_t kMaxBatch = 65535;
// What a stream link reads into until a batch needs more. It is taken when bytes are waiting and let go once
// they are all read, so a link holds no buffer while it is quiet (a few hundred idle or half-open links would
// otherwise pin one each).
constexpr std::size_t kHandshakeBuffer = 4096;
constexpr std::size_t kFullBuffer = 2 * (kMaxBatch + 2);  // two datagrams, or a stream batch and part of the next

}  // namespace

std::string peer_address(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  char host[INET6_ADDRSTRLEN] = {};
  auto text = [&](const sockaddr_storage& a) -> std::string {
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (a.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    if (a.ss_family == AF_UNIX) return std::string(reinterpret_cast<const sockaddr_un&>(a).sun_path);
    return {};
  };
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  auto out = text(sa);
  if (out.empty() && sa.ss_family == AF_UNIX) {  // an accepted Unix socket's peer has no name: ours says where
    sa = {};
    len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) out = text(sa);
  }
  return out;
}

namespace {

// Sockets rather than plain descriptors: their writes never raise SIGPIPE on a closed connection. One socket
// reads and writes: every operation on it runs on the layer's one thread, where a read and a write may be
// pending at once.
template <class Socket>
class FdLink final : public Link, public std::enable_shared_from_this<FdLink<Socket>> {
 public:
  FdLink(Socket socket, LinkKind kind, std::string peer)
      : fd_(socket.native_handle()), socket_(std::move(socket)), reactor_(client::reactor_of(socket_)), kind_(kind),
        peer_(std::move(peer)) {}

  LinkKind kind() const override { return kind_; }
  std::string peer() const override { return peer_; }

  void set_batch_sink(BatchSink* sink) override {
    if constexpr (!kStream) sink_ = sink;
  }

  asio::awaitable<std::expected<View, LinkEnd>> read_batch(std::size_t max_batch) override {
    if constexpr (!kStream) {
      if (buf_.size() < kFullBuffer) buf_.resize(kFullBuffer);
      max_batch_ = max_batch;
      // Our own non-blocking reads, two datagrams at a time, until one finds the socket empty; only then a wait
      // for readiness, which is armed without a system call. A read that waits for the datagram it takes would
      // cost a second read per datagram, which at a stream's rate finds nothing.
      for (;;) {
        // A datagram socket has no end of its own: ours is when we shut it down.
        if (shut_) co_return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
        while (next_ < count_) {
          const std::size_t i = next_++;
          const std::size_t n = msgs_[i].msg_len;
          if (n == 0) continue;
          if (n > max_batch) co_return std::unexpected(LinkEnd{LinkEnd::Kind::TooLarge});
          co_return View(buf_.data() + i * kSlot, n);
        }
        if (maybe_) {
          const int got = receive();
          if (got < 0) co_return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
          continue;
        }
        const auto [ec] = co_await readable();
        maybe_ = true;  // also after a cancelled wait: the next one is armed after a read again
        if (shut_) co_return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
        if (ec) co_return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
      }
    }
    // Stream: what one read brought may hold several batches, or part of one.
    for (;;) {
      const std::size_t have = end_ - begin_;
      if (have >= proto::kStreamPrefix) {
        const std::size_t n = buf_[begin_] | (buf_[begin_ + 1] << 8);
        if (n > max_batch) co_return std::unexpected(LinkEnd{LinkEnd::Kind::TooLarge});
        if (have >= proto::kStreamPrefix + n) {
          View b(buf_.data() + begin_ + proto::kStreamPrefix, n);
          begin_ += proto::kStreamPrefix + n;
          co_return b;
        }
        if (proto::kStreamPrefix + n > buf_.size()) buf_.resize(kFullBuffer);
      }
      if (have == 0) {
        // All read: the buffer goes until bytes wait again.
        proto::Buffer().swap(buf_);
        begin_ = end_ = 0;
        auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, as_tuple(use_awaitable));
        if (ec) co_return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
        buf_.resize(kHandshakeBuffer);
      } else if (begin_ > 0) {  // the partial batch to the front, so that it can complete in place
        std::memmove(buf_.data(), buf_.data() + begin_, have);
        begin_ = 0;
        end_ = have;
      }
      auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                   as_tuple(use_awaitable));
      if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
      if (ec) co_return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
      end_ += n;
    }
  }

  asio::awaitable<bool> write(View framed) override {
    if constexpr (kStream) {
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(framed.data(), framed.size()), as_tuple(use_awaitable));
      (void)n;
      co_return !ec;
    } else {
      proto::StreamBatches batches(framed);
      while (auto b = batches.next()) {
        auto [ec, n] = co_await socket_.async_send(asio::buffer(b->data(), b->size()), as_tuple(use_awaitable));
        if (ec || n != b->size()) co_return false;
      }
      co_return true;
    }
  }

  std::optional<std::size_t> try_write(View framed) override {
    const int fd = fd_;
    std::size_t done = 0;
    auto sent = [&](const std::uint8_t* p, std::size_t n) -> std::optional<bool> {  // none: failed; false: full
      for (;;) {
        const auto r = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<std::size_t>(r) == n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        return std::nullopt;
      }
    };
    if (kind_ == LinkKind::Stream) {
      while (done < framed.size()) {
        const auto r = ::send(fd, framed.data() + done, framed.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
          done += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          return std::nullopt;
        }
      }
      return done;
    }
    proto::StreamBatches batches(framed);
    while (auto b = batches.next()) {
      auto ok = sent(b->data(), b->size());
      if (!ok) return std::nullopt;
      if (!*ok) break;
      done += proto::kStreamPrefix + b->size();
    }
    return done;
  }

  void shutdown() override {
    // The socket's own shutdown wakes a pending read on any thread.
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A datagram socket's pending read does not end with the shutdown: cancel it, on the reader's
    // own executor.
    if (kind_ == LinkKind::Datagram) {
      asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
        asio::error_code ec;
        self->socket_.cancel(ec);
      });
    }
  }


 private:
  static constexpr bool kStream = std::is_same_v<Socket, asio::generic::stream_protocol::socket>;
  static constexpr std::size_t kSlot = kMaxBatch + 2;  // one datagram's room: a longer one shows as too large
  static constexpr unsigned kSlots = 2;

  // Takes what the socket has queued, up to a slot each; -1 when the socket failed. A short take emptied it.
  int receive() {
    for (unsigned i = 0; i < kSlots; ++i) {
      iov_[i] = {buf_.data() + i * kSlot, kSlot};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    next_ = count_ = 0;
    for (;;) {
      const int n = ::recvmmsg(fd_, msgs_, kSlots, MSG_DONTWAIT, nullptr);
      if (n >= 0) {
        count_ = static_cast<std::size_t>(n);
        if (count_ < kSlots) maybe_ = false;
        return n;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        maybe_ = false;
        return 0;
      }
      return -1;
    }
  }

  // What a readiness wait's completion does with a batch sink: hands the sink every batch the socket holds, until
  // the socket is empty (true: the wait is armed again) or the reader must resume (false: the link shut down, the
  // socket failed, or a batch too large for the reader, left for it to refuse).
  bool hand_to_sink() {
    maybe_ = true;
    for (;;) {
      if (shut_) return false;
      while (next_ < count_) {
        const std::size_t i = next_;
        const std::size_t n = msgs_[i].msg_len;
        if (n > max_batch_) return false;
        ++next_;
        if (n == 0) continue;
        (*sink_)(View(buf_.data() + i * kSlot, n));
        if (shut_) return false;
      }
      if (!maybe_) return true;
      if (receive() < 0) return false;
    }
  }

  // The readiness wait's completion: the reactor calls it as a bare call holding nothing, so the reader resumes on
  // its own executor, and what its delivery wakes (a subscriber's loop) runs right after it on this thread instead
  // of after a further pass of the reactor. With a batch sink the reader resumes only when it must.
  template <class Handler>
  struct Ready {
    FdLink* link;  // not touched after a failed wait: a link that went cancels its wait as it goes
    Handler h;
    asio::any_io_executor ex;
    std::error_code ec = {};

    void operator()(std::error_code e) {
      ec = e;
      rt::detail::run_inline([](void* self) { static_cast<Ready*>(self)->complete(); }, this);
    }
    void complete() {
      if (!ec && link->sink_ && link->hand_to_sink()) {
        FdLink* l = link;
        client::start_readable_wait(l->reactor_, l->socket_, std::move(*this));
        return;
      }
      asio::dispatch(ex, [h = std::move(h), ec = ec]() mutable { std::move(h)(ec); });
    }
  };

  // Until the socket may be readable; operation_aborted when the link is shut down or the reader cancelled. Not a
  // coroutine itself: the initiation's awaitable is the one frame a wait makes.
  asio::awaitable<std::tuple<std::error_code>> readable() {
    constexpr auto token = as_tuple(use_awaitable);
    return asio::async_initiate<decltype(token), void(std::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) {
              asio::error_code ignored;
              socket_.cancel(ignored);
            });
          }
          auto ex = asio::get_associated_executor(handler, socket_.get_executor());
          client::start_readable_wait(reactor_, socket_, Ready<decltype(handler)>{this, std::move(handler), std::move(ex)});
        },
        token);
  }

  int fd_;
  std::atomic<bool> shut_{false};
  Socket socket_;
  asio::detail::reactor& reactor_;  // looked up once: the lookup takes the context's service lock
  LinkKind kind_;
  std::string peer_;
  proto::Buffer buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A datagram link's reads: what the last one took, and whether the socket may hold more.
  mmsghdr msgs_[kSlots] = {};
  iovec iov_[kSlots] = {};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  bool maybe_ = true;
  BatchSink* sink_ = nullptr;  // set by the reader while it reads (see set_batch_sink)
  std::size_t max_batch_ = 0;  // the reader's bound, for what the sink is handed
};

template <class Socket, class Protocol>
std::shared_ptr<Link> adopt_as(const asio::any_io_executor& ex, int fd, Protocol protocol, LinkKind kind) {
  asio::error_code ec;
  Socket socket(ex);
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  auto peer = peer_address(fd);
  return std::make_shared<FdLink<Socket>>(std::move(socket), kind, std::move(peer));
}

}  // namespace

std::shared_ptr<Link> Link::adopt(const asio::any_io_executor& ex, int fd, LinkKind kind) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return nullptr;
  }
  if (kind == LinkKind::Stream) {
    return adopt_as<asio::generic::stream_protocol::socket>(
        ex, fd, asio::generic::stream_protocol(addr.ss_family, SOCK_STREAM), kind);
  }
  return adopt_as<asio::generic::datagram_protocol::socket>(
      ex, fd, asio::generic::datagram_protocol(addr.ss_family, SOCK_DGRAM), kind);
}

}  // namespace zarn::client::zenoh::transport
