#include "zarn/client/zenoh/transport/session.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/runtime/random.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::transport {

using namespace proto;
using Kind = SessionEnd::Kind;

namespace {

constexpr std::size_t kCookieSize = 16;
// Below this a batch cannot hold a FRAGMENT's header and some of its message: such a peer is refused.
constexpr std::uint16_t kMinBatchSize = 64;
// A datagram carries one batch: what one UDP datagram can hold, as Zenoh keeps it for datagrams.
constexpr std::uint16_t kMaxDatagramBatch = 8192;

void fit_to_link(SessionConfig& config, const Link& link) {
  if (link.kind() == LinkKind::Datagram) config.batch_size = std::min(config.batch_size, kMaxDatagramBatch);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(rt::clock().now().time_since_epoch()).count();
}

SessionEnd refused(CodecError e, std::string detail = {}) { return SessionEnd{Kind::Refused, 0, e, std::move(detail)}; }
SessionEnd other_version(std::uint8_t theirs) {
  return refused(CodecError{Fault::BadValue, "INIT", "version"},
                 fmt::format("0x{:02x}, ours 0x{:02x}", theirs, kProtocolVersion));
}
SessionEnd unexpected(const TransportMessage& m) { return refused(CodecError{Fault::Unexpected, name_of(m), ""}); }

// Each of the two resolutions at most what we offer.
Resolution lesser(Resolution a, Resolution b) {
  const auto fsn = std::min(a.bits & 0x03, b.bits & 0x03);
  const auto rid = std::min((a.bits >> 2) & 0x03, (b.bits >> 2) & 0x03);
  return Resolution{static_cast<std::uint8_t>(fsn | (rid << 2))};
}

std::uint64_t random_sn(Resolution r) { return rt::random_u64() & SnSpace{r.frame_sn_bits()}.mask(); }

// The handshake's writes and reads: one message a batch.
// The open time-out bounds the whole handshake, however the peer paces its messages.
struct Handshake {
  Link& link;
  rt::TimePoint deadline;
  Buffer out;
  Buffer in;  // the last message read, kept since the link's buffer moves on

  asio::awaitable<bool> send(const TransportMessage& m) {
    out.clear();
    const std::size_t start = begin_stream_batch(out);
    Writer w(out);
    encode(w, m);
    end_stream_batch(out, start);
    co_return co_await link.write(out);
  }

  // The next message; a CLOSE from the peer or a malformed batch ends the handshake.
  asio::awaitable<std::expected<TransportMessage, SessionEnd>> receive() {
    auto got = co_await rt::with_deadline(deadline, link.read_batch(kDefaultBatchSize));
    // A read cut off at the deadline ends as a failed read: that is the time-out too.
    const bool late = !got || (!*got && got->error().kind == LinkEnd::Kind::Failed && std::chrono::steady_clock::now() >= deadline);
    if (late) co_return std::unexpected(SessionEnd{Kind::TimedOut, 0, {}, {}});
    if (!*got) {
      if (got->error().kind == LinkEnd::Kind::TooLarge) co_return std::unexpected(refused(CodecError{Fault::PastBatch, "BATCH", "length"}));
      co_return std::unexpected(SessionEnd{got->error().kind == LinkEnd::Kind::EndOfStream ? Kind::EndOfStream : Kind::LinkFailed, 0, {}, {}});
    }
    in.assign((**got).begin(), (**got).end());
    Reader r(in);
    TransportMessage m = decode_transport(r);
    if (!r.ok()) co_return std::unexpected(refused(*r.error()));
    if (const auto* c = std::get_if<Close>(&m)) co_return std::unexpected(SessionEnd{Kind::PeerClosed, c->reason, {}, {}});
    co_return m;
  }

  // Tells the peer why, then gives the reason back.
  asio::awaitable<SessionEnd> refuse(SessionEnd why, std::uint8_t reason) {
    if (why.kind == Kind::Refused) co_await send(Close{reason, true});
    link.shutdown();
    co_return why;
  }
};

}  // namespace

std::string SessionEnd::to_string() const {
  switch (kind) {
    case Kind::Closed: return "session closed";
    case Kind::PeerClosed: return "closed by the peer (reason " + std::to_string(reason) + ")";
    case Kind::EndOfStream: return "the link ended";
    case Kind::Expired: return "the peer was silent for its lease";
    case Kind::Refused:
      return "refused the peer's message: " + (error ? error->to_string() : std::string("?")) +
             (detail.empty() ? "" : " (" + detail + ")");
    case Kind::TimedOut: return "the handshake timed out";
    case Kind::LinkFailed: return "the link failed";
  }
  return "session ended";
}

Session::Session(std::shared_ptr<Link> link, SessionConfig config, Agreed agreed)
    : link_(std::move(link)),
      config_(std::move(config)),
      agreed_(agreed),
      runtime_(rt::Runtime::current()),
      rx_(SnSpace{agreed.resolution.frame_sn_bits()}, agreed.peer_initial_sn, agreed.patch >= 1),
      tx_(agreed.batch_size, SnSpace{agreed.resolution.frame_sn_bits()}, agreed.our_initial_sn, agreed.patch >= 1) {
  last_rx_ns_ = now_ns();
}

Session::~Session() { link_->shutdown(); }

asio::awaitable<std::expected<std::shared_ptr<Session>, SessionEnd>> Session::connect(std::shared_ptr<Link> link,
                                                                                     SessionConfig config) {
  fit_to_link(config, *link);
  Handshake h{*link, rt::deadline_after(config.open_timeout), {}, {}};
  Init syn;
  syn.whatami = config.whatami;
  syn.zid = config.zid;
  if (config.resolution != Resolution{} || config.batch_size != kDefaultBatchSize) {
    syn.sizes = InitSizes{config.resolution, config.batch_size};
  }
  if (config.patch) syn.ext.patch = config.patch;
  if (!co_await h.send(syn)) co_return std::unexpected(SessionEnd{Kind::LinkFailed, 0, {}, {}});

  auto got = co_await h.receive();
  if (!got) co_return std::unexpected(co_await h.refuse(got.error(), close_reason::kInvalid));
  const auto* ack = std::get_if<Init>(&*got);
  if (!ack || !ack->ack) co_return std::unexpected(co_await h.refuse(unexpected(*got), close_reason::kInvalid));
  if (ack->version != kProtocolVersion) {
    co_return std::unexpected(co_await h.refuse(other_version(ack->version), close_reason::kUnsupported));
  }
  Agreed a;
  a.zid = ack->zid;
  a.whatami = ack->whatami;
  // The ack says what the acceptor took; without sizes it took what we offered.
  const InitSizes took = ack->sizes.value_or(InitSizes{config.resolution, config.batch_size});
  a.resolution = lesser(took.resolution, config.resolution);
  a.batch_size = std::min(took.batch_size, config.batch_size);
  if (a.batch_size < kMinBatchSize) {
    co_return std::unexpected(co_await h.refuse(refused(CodecError{Fault::BadValue, "INIT", "batch_size"}), close_reason::kInvalid));
  }
  a.patch = std::min(ack->ext.patch.value_or(0), config.patch);
  a.our_initial_sn = random_sn(a.resolution);
  const Buffer cookie(ack->cookie.begin(), ack->cookie.end());

  Open open_syn;
  open_syn.lease_ms = static_cast<std::uint64_t>(config.lease.count());
  open_syn.initial_sn = a.our_initial_sn;
  open_syn.cookie = View(cookie);
  if (!co_await h.send(open_syn)) co_return std::unexpected(SessionEnd{Kind::LinkFailed, 0, {}, {}});

  got = co_await h.receive();
  if (!got) co_return std::unexpected(co_await h.refuse(got.error(), close_reason::kInvalid));
  const auto* open_ack = std::get_if<Open>(&*got);
  if (!open_ack || !open_ack->ack) co_return std::unexpected(co_await h.refuse(unexpected(*got), close_reason::kInvalid));
  if (open_ack->initial_sn > SnSpace{a.resolution.frame_sn_bits()}.mask()) {
    co_return std::unexpected(co_await h.refuse(refused(CodecError{Fault::PastBound, "OPEN", "initial_sn"}), close_reason::kInvalid));
  }
  a.peer_lease = std::chrono::milliseconds(open_ack->lease_ms);
  a.peer_initial_sn = open_ack->initial_sn;
  co_return std::shared_ptr<Session>(new Session(std::move(link), std::move(config), a));
}

asio::awaitable<std::expected<std::shared_ptr<Session>, SessionEnd>> Session::accept(std::shared_ptr<Link> link,
                                                                                    SessionConfig config) {
  fit_to_link(config, *link);
  Handshake h{*link, rt::deadline_after(config.open_timeout), {}, {}};
  auto got = co_await h.receive();
  if (!got) co_return std::unexpected(co_await h.refuse(got.error(), close_reason::kInvalid));
  const auto* syn = std::get_if<Init>(&*got);
  if (!syn || syn->ack) co_return std::unexpected(co_await h.refuse(unexpected(*got), close_reason::kInvalid));
  if (syn->version != kProtocolVersion) {
    co_return std::unexpected(co_await h.refuse(other_version(syn->version), close_reason::kUnsupported));
  }
  Agreed a;
  a.zid = syn->zid;
  a.whatami = syn->whatami;
  const InitSizes offered = syn->sizes.value_or(InitSizes{});
  a.resolution = lesser(offered.resolution, config.resolution);
  a.batch_size = std::min(offered.batch_size, config.batch_size);
  if (a.batch_size < kMinBatchSize) {
    co_return std::unexpected(co_await h.refuse(refused(CodecError{Fault::BadValue, "INIT", "batch_size"}), close_reason::kInvalid));
  }
  a.patch = std::min(syn->ext.patch.value_or(0), config.patch);

  // The cookie only has to come back unchanged on this same link: random bytes do.
  Buffer cookie(kCookieSize);
  rt::random_bytes(cookie.data(), cookie.size());
  Init ack;
  ack.ack = true;
  ack.whatami = config.whatami;
  ack.zid = config.zid;
  ack.sizes = InitSizes{a.resolution, a.batch_size};
  ack.cookie = View(cookie);
  if (a.patch) ack.ext.patch = a.patch;
  if (!co_await h.send(ack)) co_return std::unexpected(SessionEnd{Kind::LinkFailed, 0, {}, {}});

  got = co_await h.receive();
  if (!got) co_return std::unexpected(co_await h.refuse(got.error(), close_reason::kInvalid));
  const auto* open_syn = std::get_if<Open>(&*got);
  if (!open_syn || open_syn->ack) co_return std::unexpected(co_await h.refuse(unexpected(*got), close_reason::kInvalid));
  if (open_syn->cookie != View(cookie)) {
    co_return std::unexpected(co_await h.refuse(refused(CodecError{Fault::BadValue, "OPEN", "cookie"}), close_reason::kInvalid));
  }
  if (open_syn->initial_sn > SnSpace{a.resolution.frame_sn_bits()}.mask()) {
    co_return std::unexpected(co_await h.refuse(refused(CodecError{Fault::PastBound, "OPEN", "initial_sn"}), close_reason::kInvalid));
  }
  a.peer_lease = std::chrono::milliseconds(open_syn->lease_ms);
  a.peer_initial_sn = open_syn->initial_sn;
  a.our_initial_sn = random_sn(a.resolution);

  Open open_ack;
  open_ack.ack = true;
  open_ack.lease_ms = static_cast<std::uint64_t>(config.lease.count());
  open_ack.initial_sn = a.our_initial_sn;
  if (!co_await h.send(open_ack)) co_return std::unexpected(SessionEnd{Kind::LinkFailed, 0, {}, {}});
  co_return std::shared_ptr<Session>(new Session(std::move(link), std::move(config), a));
}

void Session::send(const NetworkMessage& m, bool reliable) {
  std::lock_guard lk(m_);
  if (closing_) return;
  tx_.push(m, reliable);
}

void Session::send_encoded(View m, bool reliable) {
  std::lock_guard lk(m_);
  if (closing_) return;
  tx_.push_encoded(m, reliable);
}

void Session::flush() {
  std::lock_guard lk(m_);
  flush_locked();
}

void Session::flush_locked() {
  if (writing_ || tx_.empty()) return;
  // Written at once from the calling thread while the socket takes it: a message then costs no hop
  // through the runtime. Only the rest waits for the writer task.
  tx_.take(unsent_);
  const auto n = link_->try_write(unsent_.view());
  if (!n) {
    link_->shutdown();  // the reader sees the end
    return;
  }
  if (*n > 0) wrote_ = true;
  if (*n == unsent_.size()) {
    if (tx_.empty()) tx_.take(unsent_);  // gives the queue back its capacity
    unsent_.clear();
    if (closing_) link_->shutdown();
    return;
  }
  unsent_at_ = *n;
  writing_ = true;
  // Posted: a task spawned from a runtime thread may start at once, and would wait for our lock.
  asio::post(runtime_->context(), [self = shared_from_this()] { rt::spawn(self->runtime_, write_loop(self)); });
}

void Session::end_locked(SessionEnd why) {
  if (!end_) end_ = why;
  if (closing_) return;
  closing_ = true;
  if (why.kind == Kind::Closed || why.kind == Kind::Refused || why.kind == Kind::Expired) {
    const std::uint8_t reason = why.kind == Kind::Closed    ? why.reason
                                : why.kind == Kind::Expired ? close_reason::kExpired
                                                            : close_reason::kInvalid;
    tx_.push(TransportMessage{Close{reason, true}});
  }
  if (writing_ || !tx_.empty()) {
    flush_locked();  // the writer ends the link once the queue is out
  } else {
    link_->shutdown();
  }
}

void Session::close(std::uint8_t reason) {
  std::lock_guard lk(m_);
  end_locked(SessionEnd{Kind::Closed, reason, {}, {}});
}

asio::awaitable<void> Session::write_loop(std::shared_ptr<Session> self) {
  WriteBuffer out;
  {
    std::lock_guard lk(self->m_);
    out.swap(self->unsent_);
  }
  if (!co_await self->link_->write(out.view().subspan(self->unsent_at_))) {
    std::lock_guard lk(self->m_);
    self->writing_ = false;
    self->link_->shutdown();
    co_return;
  }
  for (;;) {
    {
      std::lock_guard lk(self->m_);
      if (self->tx_.empty()) {
        self->writing_ = false;
        if (self->closing_) self->link_->shutdown();
        co_return;
      }
      self->tx_.take(out);
    }
    self->wrote_ = true;
    if (!co_await self->link_->write(out.view())) {
      std::lock_guard lk(self->m_);
      self->writing_ = false;
      self->link_->shutdown();
      co_return;
    }
    std::lock_guard lk(self->m_);
    if (self->tx_.empty()) self->tx_.take(out);  // gives the queue back its capacity
  }
}

// Keeps our side of the lease with keep-alives and expires a silent peer.
asio::awaitable<void> Session::watch(std::weak_ptr<Session> weak, std::chrono::milliseconds tick) {
  for (;;) {
    co_await rt::sleep(tick);
    auto self = weak.lock();
    if (!self || self->ended_) co_return;
    std::lock_guard lk(self->m_);
    if (self->closing_) {
      self->link_->shutdown();  // a writer that could not finish a tick ago will not
      co_return;
    }
    const auto silent = std::chrono::nanoseconds(now_ns() - self->last_rx_ns_.load());
    if (silent >= self->agreed_.peer_lease) {
      self->end_locked(SessionEnd{Kind::Expired, 0, {}, {}});
      co_return;
    }
    if (!self->wrote_.exchange(false)) {
      self->tx_.push(TransportMessage{KeepAlive{}});
      self->flush_locked();
    }
  }
}

asio::awaitable<SessionEnd> Session::run(Deliver deliver) {
  // Keep-alives four times a lease; the peer's lease is watched at the same pace.
  const auto shorter = std::min(config_.lease, agreed_.peer_lease);
  const auto tick = std::max(std::chrono::milliseconds(1), shorter / 4);
  auto watcher = rt::spawn(runtime_, watch(weak_from_this(), tick));
  last_rx_ns_ = now_ns();
  bool discarding = false;  // after CLOSE or a fault, what still comes is not read
  // One batch: read by the loop below, or handed over by the link as it reads it while the loop waits.
  Link::BatchSink take = [&](View b) {
    last_rx_ns_ = now_ns();
    if (discarding) return;
    const RxResult r = rx_.batch(b, deliver);
    if (r.close) {
      std::lock_guard lk(m_);
      if (!end_) end_ = SessionEnd{Kind::PeerClosed, r.close->reason, {}, {}};
      closing_ = true;
      link_->shutdown();
      discarding = true;
    } else if (r.error) {
      std::lock_guard lk(m_);
      end_locked(refused(*r.error));
      discarding = true;
    }
  };
  link_->set_batch_sink(&take);
  struct Unset {
    Link& link;
    ~Unset() { link.set_batch_sink(nullptr); }
  } unset{*link_};
  for (;;) {
    // Nothing longer than the agreed batch size: a peer may not make us buffer more than we took.
    auto b = co_await link_->read_batch(agreed_.batch_size);
    if (!b) {
      std::lock_guard lk(m_);
      if (b.error().kind == LinkEnd::Kind::TooLarge) {
        end_locked(refused(CodecError{Fault::PastBatch, "BATCH", "length"}, fmt::format("above {}", agreed_.batch_size)));
        break;
      }
      if (!end_) end_ = SessionEnd{b.error().kind == LinkEnd::Kind::EndOfStream ? Kind::EndOfStream : Kind::LinkFailed, 0, {}, {}};
      break;
    }
    take(*b);
  }
  ended_ = true;
  watcher.abort();
  link_->shutdown();
  std::lock_guard lk(m_);
  co_return *end_;
}

}  // namespace zarn::client::zenoh::transport
