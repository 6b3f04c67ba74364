/*
 * Answers a host's request frames as the device would, and keeps what outlives one request: at
 * most one session, its streams, the ids of ended sessions and recent replies. A request enters
 * through handle(), which expires a stale session, replays a cached reply or dispatches to a
 * handler, and stores the result. Published data enters through on_stream_traffic(), while
 * outgoing samples are pulled with take_due_streams() and reported back through the count methods.
 * Entry points that touch this state lock mu_; the handlers, cache helpers and *_locked functions
 * rely on it being held already.
 */
#include "device_protocol.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "capability_pages.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace msg = client::msg;
using core::StatusCode;

namespace {

constexpr std::uint8_t kDeviceProtocolVersion = 0x01;  // major 0 in the high nibble, as hosts expect
constexpr std::size_t kCacheSize = 64;
// Once 64 newer sessions have ended, an id drops out of ended_ and check_session() can no longer
// report it as expired.
constexpr std::size_t kEndedSessionsKept = 64;

// The four types named here are accepted without asking is_retransmitted(), which handle() also
// uses to choose the replies it caches.
bool is_request(std::uint8_t t) {
  return t == msg::DISCOVER || t == msg::HEARTBEAT || t == msg::TIME_SYNC || t == msg::TIME_OFFSET ||
         msg::is_retransmitted(t);
}

void put_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A reply echoes its request's session id, seq and node; its payload starts with the status and the
// device's protocol version byte, then (GET only) a u16 the host does not read, then the body.
core::WireFrame reply_to(const core::WireFrameHeader& request, StatusCode status,
                         std::span<const std::uint8_t> body = {}) {
  core::WireFrame reply;
  reply.header.msg_type = static_cast<std::uint8_t>(request.msg_type + 1);
  reply.header.session_id = request.session_id;
  reply.header.seq = request.seq;
  reply.header.node_id = request.node_id;
  std::vector<std::uint8_t> head;
  // The head is fixed-width rather than postcard: a status of 0x0102 goes out as 02 01, followed
  // by the version byte.
  put_u16_le(head, static_cast<std::uint16_t>(status));
  head.push_back(kDeviceProtocolVersion);
  (void)core::frame_set_payload(reply, head);
  (void)core::frame_append_payload(reply, body);  // bodies are bounded well below a frame
  return reply;
}

// GET replies are built here even on errors, so the value starts at payload byte 5 whatever the
// status: two bytes of status, one of version, two of `extra`.
core::WireFrame get_reply(const core::WireFrameHeader& request, StatusCode status, std::uint16_t extra = 0,
                          std::span<const std::uint8_t> value = {}) {
  std::vector<std::uint8_t> body;
  put_u16_le(body, extra);
  body.insert(body.end(), value.begin(), value.end());
  return reply_to(request, status, body);
}

// Reads a request payload: the `kind` byte, which must be 1, then the fields, which must use it up exactly.
template <class Fields>
StatusCode read_payload(std::span<const std::uint8_t> payload, Fields&& fields) {
  core::PostcardReader r(payload);
  std::uint8_t kind = 0;
  if (!r.get_u8(kind)) return StatusCode::DeserializeFailed;
  if (kind != 1) return StatusCode::InvalidArgument;
  // The callback writes straight into the caller's variables, so they may be partly or wholly
  // filled even when this fails, as with trailing bytes. Callers must check the status before
  // using them.
  if (!fields(r) || r.remaining() != 0) return StatusCode::DeserializeFailed;
  return StatusCode::Success;
}

// Does no bounds check: the caller must know that p holds at least at + 2 bytes. Bytes 34 12 give
// 0x1234.
std::uint16_t get_u16_le(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

}  // namespace

DeviceProtocol::DeviceProtocol(DeviceModel& model, ProtocolOptions options)
    : model_(model), options_(options), next_session_id_(options.first_session_id) {}

// The discovery link takes nothing but DISCOVER, while other links take it along with the session
// requests.
bool DeviceProtocol::answers(std::uint8_t msg_type, LinkKind link) {
  if (link == LinkKind::Discovery) return msg_type == msg::DISCOVER;
  return is_request(msg_type);
}

// An empty result means nothing is to be sent: either the link does not answer this type, or a
// write asked for its reply to be dropped.
std::optional<core::WireFrame> DeviceProtocol::handle(const core::WireFrame& request, const RequestContext& ctx) {
  const std::uint8_t type = request.header.msg_type;
  if (!answers(type, ctx.peer.link)) return std::nullopt;
  std::lock_guard lock(mu_);
  // Handlers read the arrival time from this member, so last_seen reflects when the frame came in
  // and not how long it waited for the lock.
  heard_at_ = ctx.arrived;
  // This comes before the cache and the handlers, so that a late request cannot revive a session
  // past its timeout and a HELLO finds the place free.
  expire_locked(heard_at_);
  const bool retransmitted = (request.header.flags & 0x01) != 0;
  // Replaying keeps a resent request from taking effect twice: a repeated HELLO gets its original
  // grant instead of SessionAlreadyExists. A replay skips check_session(), so it does not extend
  // the session.
  if (retransmitted && ctx.use_cache && msg::is_retransmitted(type)) {
    if (const core::WireFrame* reply = cached(request, ctx.peer)) return *reply;
  }
  core::WireFrame reply;
  // A forced refusal bypasses the handlers, so it changes no session or model state and does not
  // count as a sign of life. It is still cached like other replies.
  if (ctx.refuse) {
    const auto status = static_cast<StatusCode>(*ctx.refuse);
    reply = type == msg::GET ? get_reply(request.header, status) : reply_to(request.header, status);
  } else {
    reply = dispatch(request, ctx);
  }
  // Storing comes before the drop below, so a host that never got the reply can resend the request
  // and receive it without a second write.
  if (msg::is_retransmitted(type)) remember(request, ctx.peer, reply);
  // The exchange clears the flag as it reads it; left set, it would silence the following requests
  // too.
  if (std::exchange(drop_reply_, false)) return std::nullopt;
  return reply;
}

// DISCOVER and HELLO work without a session; the remaining types must first pass check_session().
core::WireFrame DeviceProtocol::dispatch(const core::WireFrame& request, const RequestContext& ctx) {
  switch (request.header.msg_type) {
    case msg::DISCOVER: return on_discover(request, ctx);
    case msg::HELLO: return on_hello(request, ctx);
    default: return on_session_request(request, ctx);
  }
}

core::WireFrame DeviceProtocol::on_discover(const core::WireFrame& request, const RequestContext& ctx) {
  // The reply port matters only to the discovery socket, which reads it before this.
  const StatusCode st = read_payload(request.payload.view(), [](core::PostcardReader& r) {
    std::uint16_t reply_port = 0;
    return r.get_u16(reply_port);
  });
  if (st != StatusCode::Success) return reply_to(request.header, st);

  const Identity id = model_.identity();
  std::array<std::uint8_t, kSerialLen> sn{};  // NUL-padded
  // A serial longer than kSerialLen is cut, and one that fills the field has no NUL after it.
  std::copy_n(id.sn.begin(), std::min(id.sn.size(), sn.size()), sn.begin());
  std::vector<std::uint8_t> body;
  core::PostcardWriter w(body);
  w.put_varint(static_cast<std::uint8_t>(id.type));
  w.put_bytes(id.firmware);
  w.put_varint(ctx.announce.data_port);
  w.put_bytes(sn);
  w.put_bytes(ctx.announce.ip);
  return reply_to(request.header, StatusCode::Success, body);
}

core::WireFrame DeviceProtocol::on_hello(const core::WireFrame& request, const RequestContext& ctx) {
  std::uint16_t interval_ms = 0;
  std::uint8_t count = 0;
  const StatusCode st = read_payload(request.payload.view(), [&](core::PostcardReader& r) {
    return r.get_u16(interval_ms) && r.get_u8(count);
  });
  if (st != StatusCode::Success) return reply_to(request.header, st);
  // A HELLO opens a session, so it cannot name one.
  if (request.header.session_id != 0) return reply_to(request.header, StatusCode::InvalidSession);
  // One session at a time: a second host must wait until the first disconnects or its session expires.
  if (session_) return reply_to(request.header, StatusCode::SessionAlreadyExists);

  Session s;
  s.id = next_session_id_++;
  // The counter wraps from 0xFFFFFFFF to 0, which is skipped because a request with id 0 means "no
  // session yet" to HELLO.
  if (next_session_id_ == 0) next_session_id_ = 1;
  s.peer = ctx.peer;
  // A configured grant overrides what the host asked for; the reply carries the values in force,
  // which expire_locked() uses.
  s.heartbeat_ms = options_.heartbeat_grant_ms.value_or(interval_ms);
  s.timeout_count = options_.timeout_count_grant.value_or(count);
  s.last_seen = heard_at_;
  session_ = s;

  std::vector<std::uint8_t> body;
  core::PostcardWriter w(body);
  w.put_varint(s.id);
  w.put_varint(s.heartbeat_ms);
  // Postcard writes a u8 as one raw byte and wider integers as varints, hence the different call.
  w.put_u8(s.timeout_count);
  w.put_varint(model_.raw_clock_us());
  return reply_to(request.header, StatusCode::Success, body);
}

core::WireFrame DeviceProtocol::on_session_request(const core::WireFrame& request, const RequestContext& ctx) {
  const auto& h = request.header;
  // A match also refreshes last_seen, so even a request whose payload is then rejected keeps the
  // session alive.
  const StatusCode session_status = check_session(h.session_id, ctx.peer);
  if (session_status != StatusCode::Success) {
    return h.msg_type == msg::GET ? get_reply(h, session_status) : reply_to(h, session_status);
  }
  const auto payload = request.payload.view();

  switch (h.msg_type) {
    case msg::HEARTBEAT: {
      // The time is read just to validate the payload; check_session() has already done the
      // heartbeat's work.
      std::uint64_t utc_us = 0;
      return reply_to(h, read_payload(payload, [&](core::PostcardReader& r) { return r.get_u64(utc_us); }));
    }
    case msg::DISCONNECT: {
      std::uint8_t reason = 0;
      const StatusCode st = read_payload(payload, [&](core::PostcardReader& r) { return r.get_u8(reason); });
      // A malformed DISCONNECT leaves the session open. The reply is built from the request's
      // header, so it does not need the session that has just ended.
      if (st == StatusCode::Success) end_locked(EndReason::Disconnected);
      return reply_to(h, st);
    }
    case msg::TIME_SYNC: {
      std::uint64_t t1 = 0;
      const StatusCode st = read_payload(payload, [&](core::PostcardReader& r) { return r.get_u64(t1); });
      if (st != StatusCode::Success) return reply_to(h, st);
      // t2 is the receive time and t3 is read as late as possible, while the reply is being built.
      // With t2 = 5000 and t3 = 5040, the host can take 40 us of device time out of the round
      // trip.
      auto [t2, t3] = model_.fixed_sync_times().value_or(std::pair{ctx.received_us, model_.device_time_us()});
      std::vector<std::uint8_t> body;
      core::PostcardWriter w(body);
      w.put_varint(t1);
      w.put_varint(t2);
      w.put_varint(t3);
      return reply_to(h, StatusCode::Success, body);
    }
    case msg::TIME_OFFSET: {
      std::int64_t offset = 0;
      const StatusCode st = read_payload(payload, [&](core::PostcardReader& r) { return r.get_i64(offset); });
      // The host sends the whole cumulative offset, so it replaces the device's.
      if (st == StatusCode::Success) model_.set_clock_offset_us(offset);
      return reply_to(h, st);
    }
    case msg::GET: {
      core::RequestDescriptor d;
      // These fields are postcard varints, unlike the fixed-width ones of SET: resource id 300
      // arrives here as AC 02, and in a SET as 2C 01.
      const StatusCode st = read_payload(payload, [&](core::PostcardReader& r) {
        return r.get_u16(d.reserved) && r.get_u16(d.resource_id);
      });
      if (st != StatusCode::Success) return get_reply(h, st);
      if (d.reserved != 0) return get_reply(h, StatusCode::InvalidArgument);
      auto res = model_.read(h.node_id, d.resource_id);
      if (!res) return get_reply(h, res.error());
      // The u16 that hosts do not read carries the resource's schema id.
      return get_reply(h, StatusCode::Success, res->schema_id, res->value);
    }
    case msg::SET: {
      // The descriptor of a SET is fixed-width: kind, reserved (u16 LE), resource id (u16 LE), then the value.
      if (payload.size() < core::kRequestDescriptorLen) return reply_to(h, StatusCode::DeserializeFailed);
      // The length check above must come first, since these reads index the payload directly.
      if (payload[0] != 1 || get_u16_le(payload, 1) != 0) return reply_to(h, StatusCode::InvalidArgument);
      // The bytes after the descriptor go to the model undecoded, and there may be none.
      const WriteResult w =
          model_.write(h.node_id, get_u16_le(payload, 3), payload.subspan(core::kRequestDescriptorLen));
      // Only noted here; handle() acts on it after caching the reply.
      drop_reply_ = w.drop_reply;
      return reply_to(h, w.status, w.reply);
    }
    case msg::NODE_TYPES:
    case msg::NODES: {
      // The page request: kind, the request counter and the page index, postcard.
      std::uint16_t counter = 0;
      std::uint8_t page = 0;
      const StatusCode st = read_payload(payload, [&](core::PostcardReader& r) {
        return r.get_u16(counter) && r.get_u8(page);
      });
      if (st != StatusCode::Success) return reply_to(h, st);
      const PageKind kind = h.msg_type == msg::NODE_TYPES ? PageKind::NodeTypes : PageKind::Nodes;
      auto body = capability_page(model_, kind, counter, page);
      if (!body) return reply_to(h, StatusCode::InvalidArgument);
      return reply_to(h, StatusCode::Success, *body);
    }
    default:
      return on_stream_request(request);
  }
}

core::WireFrame DeviceProtocol::on_stream_request(const core::WireFrame& request) {
  const auto& h = request.header;
  const auto payload = request.payload.view();
  // A stream request is kind, the request counter, then two u16 (SUB, PUB) or one (CANCEL), postcard. The
  // reply to PUB and SUB carries three u16: the counter echoed, the stream id, and the stream's rate (0 for
  // a published stream or a topic without rate control).
  std::uint16_t counter = 0, a = 0, b = 0;
  // For CANCEL, `a` is the stream id and `b` stays 0. Reading a second field would make a correct
  // CANCEL fail as too short.
  const bool two_fields = h.msg_type != msg::CANCEL;
  const StatusCode st = read_payload(payload, [&](core::PostcardReader& r) {
    return r.get_u16(counter) && r.get_u16(a) && (!two_fields || r.get_u16(b));
  });
  if (st != StatusCode::Success) return reply_to(h, st);
  auto granted = [&](std::uint16_t stream_id, std::uint16_t rate) {
    std::vector<std::uint8_t> body;
    core::PostcardWriter w(body);
    w.put_varint(counter);
    w.put_varint(stream_id);
    w.put_varint(rate);
    return reply_to(h, StatusCode::Success, body);
  };

  switch (h.msg_type) {
    case msg::SUB:
    case msg::PUB: {
      // SUB: resource id, then a u16 the host always sends as 100. PUB: resource id, then the node id again.
      const std::uint16_t resource_id = a;
      // PUB names its node in both header and payload, and the two must agree.
      if (h.msg_type == msg::PUB && b != h.node_id) return reply_to(h, StatusCode::InvalidArgument);
      auto r = model_.find(h.node_id, resource_id);
      if (!r) return reply_to(h, StatusCode::ResourceNotFound);
      const bool sub = h.msg_type == msg::SUB;
      // Existence and access are checked before open(), so a refused request takes up no stream.
      if (!has(r->access, sub ? Access::Sub : Access::Pub)) return reply_to(h, StatusCode::AccessDenied);
      const std::string path = model_.full_path(*r);
      auto id = streams_.open(sub ? StreamKind::Subscribed : StreamKind::Published, h.node_id, resource_id, path,
                              Clock::now());
      if (!id) return reply_to(h, StatusCode::TooManyStreams);
      // The hook runs with mu_ held, after the stream exists. If it called a locking method of
      // this class, it would lock mu_ a second time.
      if (sub && r->on_subscribe) r->on_subscribe();
      return granted(*id, sub ? rate_of(path) : 0);
    }
    case msg::CANCEL:
      // Unlike SUB and PUB, CANCEL gets no body back, so its counter is not echoed.
      return reply_to(h, streams_.close(a) ? StatusCode::Success : StatusCode::StreamNotFound);
    default:
      return reply_to(h, StatusCode::InternalError);
  }
}

StatusCode DeviceProtocol::check_session(std::uint32_t session_id, const Peer& peer) {
  if (session_ && session_->id == session_id) {
    // The right id from another peer is refused without touching last_seen, so a stranger cannot
    // keep the session alive.
    if (!(session_->peer == peer)) return StatusCode::InvalidSession;
    // Requests may be handled out of arrival order: after one that arrived at 105 ms, one from 100
    // ms must not move the time back.
    session_->last_seen = std::max(session_->last_seen, heard_at_);
    return StatusCode::Success;
  }
  // Ended ids are looked up even while another session is open, so the previous host still learns
  // that its session expired.
  auto ended = std::ranges::find_if(ended_, [&](const auto& e) { return e.first == session_id; });
  if (ended != ended_.end()) {
    return ended->second == EndReason::Expired ? StatusCode::SessionExpired : StatusCode::SessionNotFound;
  }
  // An unknown id is InvalidSession while some session is open and SessionNotFound otherwise.
  return session_ ? StatusCode::InvalidSession : StatusCode::SessionNotFound;
}

// Does nothing without a session, so it can be called repeatedly. The reply cache is left alone,
// which lets a resent DISCONNECT still find its answer.
void DeviceProtocol::end_locked(EndReason reason) {
  if (!session_) return;
  streams_.clear();  // a device's streams belong to the session that opened them
  joiner_.clear();
  // The id must be recorded before session_ is reset below.
  ended_.emplace_back(session_->id, reason);
  if (ended_.size() > kEndedSessionsKept) ended_.pop_front();
  session_.reset();
}

void DeviceProtocol::expire_locked(Clock::time_point now) {
  if (!session_ || !options_.expire_sessions) return;
  // An interval of 0 counts as 1 ms; otherwise the limit would be zero and the session would end
  // as soon as any time had passed.
  const auto interval = std::chrono::milliseconds(std::max<std::uint16_t>(session_->heartbeat_ms, 1));
  // One interval is allowed beyond the granted count: with 1000 ms and a count of 3, the session
  // survives a silence of exactly 4000 ms and ends after that.
  if (now - session_->last_seen > interval * (session_->timeout_count + 1)) end_locked(EndReason::Expired);
}

// Ends a silent session even when no request arrives, and also ages out what joiner_ holds, which
// handle() does not do.
void DeviceProtocol::expire(Clock::time_point now) {
  std::lock_guard lock(mu_);
  expire_locked(now);
  joiner_.expire(now);
}

void DeviceProtocol::end_session() {
  std::lock_guard lock(mu_);
  end_locked(EndReason::Disconnected);
}

SessionView DeviceProtocol::session() const {
  std::lock_guard lock(mu_);
  if (!session_) return {};
  return {session_->id, session_->heartbeat_ms, session_->timeout_count};
}

// Applies from the next HELLO on, since an open session keeps its own copy of the granted values.
// An empty optional goes back to accepting the host's request.
void DeviceProtocol::set_heartbeat_grant(std::optional<std::uint16_t> interval_ms, std::optional<std::uint8_t> count) {
  std::lock_guard lock(mu_);
  options_.heartbeat_grant_ms = interval_ms;
  options_.timeout_count_grant = count;
}

std::vector<DeviceProtocol::StreamSend> DeviceProtocol::take_due_streams(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<StreamSend> out;
  if (!session_) return out;
  for (auto& due : streams_.take_due(now, [this](std::string_view p) { return rate_of(p); })) {
    // Session id and peer are copied into each entry, so the caller can send after the lock is
    // released, even if the session ends meanwhile.
    out.push_back({due.stream_id, due.node_id, std::move(due.path), due.sample, due.at, session_->id, session_->peer});
  }
  return out;
}

std::optional<DeviceProtocol::Clock::time_point> DeviceProtocol::next_stream_due() const {
  std::lock_guard lock(mu_);
  return streams_.next_due();
}

void DeviceProtocol::on_stream_traffic(const core::WireFrame& frame, const Peer& peer, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Frames from another session or peer are ignored silently, as stream traffic has no reply to
  // carry an error.
  if (!session_ || session_->id != frame.header.session_id || !(session_->peer == peer)) return;
  // Stream traffic counts as a sign of life just as a heartbeat does, even if the message is
  // incomplete or its stream unknown.
  session_->last_seen = now;
  // Yields nothing until a whole message is available, so one publish() may take several frames.
  auto message = joiner_.push(frame, now);
  if (!message) return;
  StreamView* s = streams_.find(message->stream_id);
  if (s == nullptr || s->kind != StreamKind::Published) return;
  const StatusCode st = model_.publish(s->node_id, s->resource_id, message->data);
  // Only messages the model accepts are counted; errors other than StreamNotFound leave the stream
  // open.
  if (st == StatusCode::Success) ++s->received;
  // The device's side of the stream has ended: it forgets the stream, and the host's cancel finds none.
  if (st == StatusCode::StreamNotFound) streams_.close(message->stream_id);
}

// Only marks the stream: it stays in the table, so a later CANCEL can still find it.
void DeviceProtocol::stop_stream(std::uint16_t stream_id) {
  std::lock_guard lock(mu_);
  if (StreamView* s = streams_.find(stream_id)) s->stopped = true;
}

void DeviceProtocol::count_sent(std::uint16_t stream_id) {
  std::lock_guard lock(mu_);
  // The stream may have closed between take_due_streams() and this call, in which case the count
  // is dropped.
  if (StreamView* s = streams_.find(stream_id)) ++s->sent;
}

void DeviceProtocol::count_withheld(std::uint16_t stream_id) {
  std::lock_guard lock(mu_);
  if (StreamView* s = streams_.find(stream_id)) ++s->withheld;
}

std::vector<StreamView> DeviceProtocol::streams() const {
  std::lock_guard lock(mu_);
  return streams_.views([this](std::string_view p) { return rate_of(p); });
}

// The result points into cache_ and is valid only until remember() changes it, so handle() copies
// the reply while holding the lock. HELLO requests carry session id 0, leaving peer and seq to
// tell them apart.
const core::WireFrame* DeviceProtocol::cached(const core::WireFrame& request, const Peer& peer) const {
  const auto& h = request.header;
  for (const auto& c : cache_) {
    if (c.peer == peer && c.session_id == h.session_id && c.seq == h.seq && c.msg_type == h.msg_type) return &c.reply;
  }
  return nullptr;
}

void DeviceProtocol::remember(const core::WireFrame& request, const Peer& peer, const core::WireFrame& reply) {
  const auto& h = request.header;
  // Removing an older entry with the same key keeps keys unique; cached() returns the first match
  // and would otherwise replay the outdated reply.
  std::erase_if(cache_, [&](const CachedReply& c) {
    return c.peer == peer && c.session_id == h.session_id && c.seq == h.seq && c.msg_type == h.msg_type;
  });
  cache_.push_back({peer, h.session_id, h.seq, h.msg_type, reply});
  // A single addition needs at most one removal, and the front is the entry stored longest ago;
  // replaying a reply does not renew its place.
  if (cache_.size() > kCacheSize) cache_.pop_front();
}

}  // namespace zarn::sim
