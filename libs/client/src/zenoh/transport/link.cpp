#include "zarn/client/zenoh/transport/link.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/generic/datagram_protocol.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::transport {
namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using proto::View;

constexpr std::size_t kMaxBatch = 65535;
// How often a read that waits looks whether the link was shut down, should the shutdown's own wake be missed.
constexpr int kBlockedReadCheckMs = 500;
constexpr std::chrono::milliseconds kFullQueueRetry{1};

// Sockets rather than plain descriptors: their writes never raise SIGPIPE on a closed connection. A datagram
// link's writer is a plain descriptor (a datagram send raises no SIGPIPE): registered with the reactor, it would
// wake it for every datagram that comes, read by a thread of its own or not.
template <class Socket>
class FdLink final : public Link, public std::enable_shared_from_this<FdLink<Socket>> {
 public:
  FdLink(Socket reader, Socket writer, int writer_fd, LinkKind kind)
      : fd_(reader.native_handle()), writer_fd_(writer_fd), reader_(std::move(reader)), writer_(std::move(writer)),
        kind_(kind), buf_(2 * (kMaxBatch + 2)) {}

  ~FdLink() override {
    if (kind_ != LinkKind::Datagram) return;
    ::close(writer_fd_);
    if (own_thread_reads_) ::close(fd_);
  }

  LinkKind kind() const override { return kind_; }

  asio::awaitable<std::expected<View, LinkEnd>> read_batch(std::size_t max_batch) override {
    if (kind_ == LinkKind::Datagram) {
      for (;;) {
        if (shut_) co_return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
        auto [ec, n] = co_await reader_.async_receive(asio::buffer(buf_.data(), kMaxBatch + 1), as_tuple(use_awaitable));
        // A datagram socket has no end of its own: ours is when we shut it down.
        if (shut_) co_return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
        if (ec) co_return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
        if (n == 0) continue;
        if (n > max_batch) co_return std::unexpected(LinkEnd{LinkEnd::Kind::TooLarge});
        co_return View(buf_.data(), n);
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
      }
      if (begin_ > 0) {  // the partial batch to the front, so that it can complete in place
        std::memmove(buf_.data(), buf_.data() + begin_, have);
        begin_ = 0;
        end_ = have;
      }
      auto [ec, n] = co_await reader_.async_receive(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                   as_tuple(use_awaitable));
      if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
      if (ec) co_return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
      end_ += n;
    }
  }

  bool reads_on_own_thread() const override { return kind_ == LinkKind::Datagram; }

  std::expected<View, LinkEnd> read_batch_blocking(std::size_t max_batch) override {
    if (!own_thread_reads_) {
      // Out of the reactor, which would otherwise be woken for every datagram as well.
      std::lock_guard lk(reader_m_);
      asio::error_code ec;
      (void)reader_.release(ec);
      own_thread_reads_ = true;
    }
    // The descriptor stays non-blocking: wait for it with poll, then take the datagram.
    for (;;) {
      if (shut_) return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, kBlockedReadCheckMs);
      if (shut_) return std::unexpected(LinkEnd{LinkEnd::Kind::EndOfStream});
      if (ready < 0 && errno != EINTR) return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
      if (ready <= 0) continue;
      const auto n = ::recv(fd_, buf_.data(), kMaxBatch + 1, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return std::unexpected(LinkEnd{LinkEnd::Kind::Failed});
      }
      if (n == 0) continue;
      if (static_cast<std::size_t>(n) > max_batch) return std::unexpected(LinkEnd{LinkEnd::Kind::TooLarge});
      return View(buf_.data(), static_cast<std::size_t>(n));
    }
  }

  asio::awaitable<bool> write(View framed) override {
    if constexpr (std::is_same_v<Socket, asio::generic::stream_protocol::socket>) {
      auto [ec, n] = co_await asio::async_write(writer_, asio::buffer(framed.data(), framed.size()), as_tuple(use_awaitable));
      (void)n;
      co_return !ec;
    } else {
      proto::StreamBatches batches(framed);
      while (auto b = batches.next()) {
        for (;;) {
          const auto r = ::send(writer_fd_, b->data(), b->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (r >= 0) {
            if (static_cast<std::size_t>(r) != b->size()) co_return false;
            break;
          }
          if (errno == EINTR) continue;
          if ((errno != EAGAIN && errno != EWOULDBLOCK) || shut_) co_return false;
          // The system's queue of a datagram socket empties within moments.
          co_await rt::sleep(kFullQueueRetry);
        }
      }
      co_return true;
    }
  }

  std::optional<std::size_t> try_write(View framed) override {
    const int fd = writer_fd_;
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
    // The socket's own shutdown reaches both descriptors and wakes a pending read on any thread.
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A datagram socket's pending read does not end with the shutdown: cancel it, on the reader's
    // own executor.
    // Once a thread of its own reads it, the shutdown alone ends that read.
    if (kind_ == LinkKind::Datagram && !own_thread_reads_) {
      asio::post(reader_.get_executor(), [self = this->shared_from_this()] {
        std::lock_guard lk(self->reader_m_);
        asio::error_code ec;
        if (!self->own_thread_reads_) self->reader_.cancel(ec);
      });
    }
  }


 private:
  int fd_;
  int writer_fd_;
  std::atomic<bool> shut_{false};
  std::mutex reader_m_;            // the release of reader_ against a cancel posted by shutdown
  std::atomic<bool> own_thread_reads_{false};  // reader_ let go of fd_, which a thread of its own reads
  Socket reader_;
  Socket writer_;
  LinkKind kind_;
  proto::Buffer buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <class Socket, class Protocol>
std::shared_ptr<Link> adopt_as(const asio::any_io_executor& ex, int fd, int dup_fd, Protocol protocol, LinkKind kind) {
  asio::error_code ec;
  Socket reader(ex);
  Socket writer(ex);
  reader.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    ::close(dup_fd);
    return nullptr;
  }
  if (kind == LinkKind::Stream) {
    writer.assign(protocol, dup_fd, ec);
    if (ec) {
      ::close(dup_fd);
      return nullptr;
    }
  }
  return std::make_shared<FdLink<Socket>>(std::move(reader), std::move(writer), dup_fd, kind);
}

}  // namespace

std::shared_ptr<Link> Link::adopt(const asio::any_io_executor& ex, int fd, LinkKind kind) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int dup_fd = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ::dup(fd) : -1;
  if (dup_fd < 0) {
    ::close(fd);
    return nullptr;
  }
  if (kind == LinkKind::Stream) {
    return adopt_as<asio::generic::stream_protocol::socket>(
        ex, fd, dup_fd, asio::generic::stream_protocol(addr.ss_family, SOCK_STREAM), kind);
  }
  return adopt_as<asio::generic::datagram_protocol::socket>(
      ex, fd, dup_fd, asio::generic::datagram_protocol(addr.ss_family, SOCK_DGRAM), kind);
}

}  // namespace zarn::client::zenoh::transport
