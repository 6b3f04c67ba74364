#include "socket_link.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "wire.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::detail {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kReadChunk = 64 * 1024;
// Past this much the read buffer (grown for one large frame) goes back to its usual size.
constexpr std::size_t kKeptReadBuffer = 1024 * 1024;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the reader tells the link's watch: since when it has waited for the other end, or
// kNotWaiting while it is busy with what arrived.
struct LinkWatch {
  static constexpr std::int64_t kNotWaiting = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> waiting_since_ns{kNotWaiting};
};

}  // namespace

// While a link reader handles what one read brought, the frames its thread sends to socket faces
// are held back and written at the end, one write per face.
class ReadBatch {
 public:
  ReadBatch() : outer_(std::exchange(current_, this)) {}
  ~ReadBatch() {
    current_ = outer_;
    for (auto& f : faces_) f->uncork();
  }
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;
  static ReadBatch* current() { return current_; }
  void hold(std::shared_ptr<SocketFace> f) { faces_.push_back(std::move(f)); }

 private:
  static thread_local ReadBatch* current_;
  ReadBatch* outer_;
  std::vector<std::shared_ptr<SocketFace>> faces_;
};
thread_local ReadBatch* ReadBatch::current_ = nullptr;

namespace {

std::uint32_t frame_length(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

asio::awaitable<void> read_link(GenericSocket s, std::weak_ptr<SessionCore> weak, std::uint64_t face_id,
                                std::shared_ptr<SocketFace> face, std::shared_ptr<LinkWatch> watch) {
  Bytes buf(kReadChunk);
  std::size_t have = 0;
  bool intact = true;
  while (intact) {
    watch->waiting_since_ns = steady_ns();
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    watch->waiting_since_ns = LinkWatch::kNotWaiting;
    if (ec || n == 0) break;
    have += n;
    auto core = weak.lock();
    if (!core) break;
    // Every whole frame that arrived, in order; a partial one stays for the next read.
    std::size_t pos = 0;
    std::size_t need = 0;
    {
      ReadBatch batch;  // no co_await while it lives: it belongs to this thread
      while (have - pos >= 4) {
        auto len = frame_length(buf.data() + pos);
        if (len > kMaxFrame) {
          intact = false;
          break;
        }
        if (have - pos - 4 < len) {
          need = 4 + std::size_t{len};
          break;
        }
        auto m = decode_body(std::span(buf.data() + pos + 4, len));
        if (!m) {
          intact = false;
          break;
        }
        if (m->type == Message::Type::KeepAlive && m->id == kSyncDone) face->synced = true;
        core->handle(face_id, *m, CallbackPlace::Here);
        pos += 4 + std::size_t{len};
      }
    }
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
    if (need > buf.size()) {
      buf.resize(need);
    } else if (have == 0 && buf.size() > kKeptReadBuffer) {
      Bytes(kReadChunk).swap(buf);
    }
  }
  face->end();
  if (auto core = weak.lock()) core->remove_face(face_id);
}

// Keeps the link alive while this end has nothing to say, and ends it once the other end has said
// nothing for a whole lease (also when its socket stays open).
asio::awaitable<void> watch_link(std::weak_ptr<SocketFace> weak, std::shared_ptr<LinkWatch> watch,
                                 std::chrono::milliseconds lease) {
  Message ka;
  ka.type = Message::Type::KeepAlive;
  rt::Interval every(std::max<std::chrono::milliseconds>(lease / 4, 1ms));
  co_await every.tick();  // the first tick is at once
  const auto lease_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(lease).count();
  for (;;) {
    co_await every.tick();
    auto face = weak.lock();
    if (!face || face->ended()) co_return;
    if (!face->wrote_since_last_asked()) face->send(ka);
    auto since = watch->waiting_since_ns.load();
    if (since != LinkWatch::kNotWaiting && steady_ns() - since >= lease_ns) {
      face->end();
      co_return;
    }
  }
}

}  // namespace

SocketFace::SocketFace(Zid zid, WhatAmI mode, GenericSocket writer) : Face(zid, mode), writer_(std::move(writer)) {}

SocketFace::~SocketFace() = default;

void SocketFace::send(const Message& m) {
  std::lock_guard lock(m_);
  if (ended_ || closing_) return;
  append_frame(out_, m);
  if (waiting_ || corked_) return;  // written after what is queued before it
  if (auto* batch = ReadBatch::current()) {
    corked_ = true;
    batch->hold(shared_from_this());
    return;
  }
  write_locked();
}

void SocketFace::write_locked() {
  switch (flush_locked()) {
    case Flush::Done:
      if (closing_) end_locked();
      break;
    case Flush::Full:
      waiting_ = true;
      rt::spawn(layer_runtime(), wait_for_room(shared_from_this()));
      break;
    case Flush::Broken: end_locked(); break;
  }
}

SocketFace::Flush SocketFace::flush_locked() {
  while (out_pos_ < out_.size()) {
    auto n = ::send(writer_.native_handle(), out_.data() + out_pos_, out_.size() - out_pos_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_pos_ += static_cast<std::size_t>(n);
      wrote_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Keep the unwritten tail only, so that a link that stays full does not grow without end.
      if (out_pos_ > out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
      }
      return Flush::Full;
    }
    return Flush::Broken;  // the reader sees the end too and takes the face away
  }
  out_.clear();
  out_pos_ = 0;
  return Flush::Done;
}

asio::awaitable<void> SocketFace::wait_for_room(std::shared_ptr<SocketFace> self) {
  for (;;) {
    auto [ec] = co_await self->writer_.async_wait(asio::socket_base::wait_write,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(self->m_);
    if (self->ended_) co_return;
    auto r = ec ? Flush::Broken : self->flush_locked();
    if (r == Flush::Full) continue;
    self->waiting_ = false;
    if (r == Flush::Broken || self->closing_) self->end_locked();
    co_return;
  }
}

void SocketFace::uncork() {
  std::lock_guard lock(m_);
  corked_ = false;
  if (!ended_ && !waiting_) write_locked();
}

void SocketFace::close() {
  std::lock_guard lock(m_);
  if (ended_) return;
  closing_ = true;
  if (!waiting_ && !corked_) end_locked();  // else it ends once what is queued is written
}

void SocketFace::end() {
  std::lock_guard lock(m_);
  end_locked();
}

void SocketFace::end_locked() {
  if (ended_) return;
  ended_ = true;
  ::shutdown(writer_.native_handle(), SHUT_RDWR);
  Bytes().swap(out_);
  out_pos_ = 0;
}

bool SocketFace::ended() const {
  std::lock_guard lock(m_);
  return ended_;
}

SocketLink start_socket_link(const std::shared_ptr<SessionCore>& core, GenericSocket reader, GenericSocket writer,
                             Zid zid, WhatAmI mode) {
  auto face = std::make_shared<SocketFace>(zid, mode, std::move(writer));
  auto watch = std::make_shared<LinkWatch>();
  auto lease = std::chrono::milliseconds(core->settings().lease_ms);
  auto id = core->new_face_id();
  core->add_face(id, face);
  rt::spawn(layer_runtime(), read_link(std::move(reader), core, id, face, watch));
  rt::spawn(layer_runtime(), watch_link(face, std::move(watch), lease));
  return {face, id};
}

}  // namespace zarn::client::zenoh::detail
