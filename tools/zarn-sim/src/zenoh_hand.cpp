/*
 * Puts a simulated device on the network as a zenoh peer over UDP. A listening socket takes INIT
 * datagrams, and each accepted source gets a socket, a Peer entry and a serve() coroutine of its
 * own, whose messages end up in a ZenohKeySpace. A separate thread follows the device's power and
 * pushes topic samples to the sessions that subscribe to them. Impl::mu guards the peer map and
 * the listener, Peer::mu what one host has declared, and the code does not hold both at once.
 * Stopping goes in order: stream thread, listener, sessions, runtime.
 */
#include "zarn/sim/zenoh_hand.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "udp_peers.hpp"
#include "zarn/client/zenoh/key_expr.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/proto/expr_table.hpp"
#include "zarn/client/zenoh/transport/session.hpp"
#include "zarn/runtime/random.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zenoh_answers.hpp"

namespace zarn::sim {
namespace {

namespace zn = client::zenoh;
namespace proto = zn::proto;
namespace transport = zn::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hosts at once: past this a new source's INIT goes unanswered, so that a flood of sources cannot pile up sockets.
constexpr std::size_t kMaxPeers = 32;
// What one host may keep declared: past this its further subscribers are not kept.
constexpr std::size_t kMaxSubscribers = 1024;
// Samples a topic sends at once to catch up after the thread was late; past it the schedule moves on.
constexpr int kMaxBurst = 8;
// How often the stream thread looks at the device's power with nothing else to do.
constexpr auto kIdleTurn = 5ms;

// The interest each side of a new session answers unasked: its declarations, then DECLARE FINAL.
constexpr std::uint32_t kInitialInterest = 0;

// Counts up from 1 to 5. The same ids go out in the first declarations and in the answers to later
// interests, so a host sees the same entity again, not a second one.
enum DeclId : std::uint32_t { kCapabilityQ = 1, kTimeSyncQ, kResourcesQ, kCommandsSub, kAliveToken };

// One number per IPv4 endpoint: the address takes bits 16 to 47, the port bits 0 to 15. Both stay
// in network byte order, so a key must be made from a sockaddr_in and not from host-order numbers.
std::uint64_t source_key(const sockaddr_in& a) {
  return (std::uint64_t{a.sin_addr.s_addr} << 16) | a.sin_port;
}

// Only a sound INIT syn opens a session: anything else from a new source is dropped unanswered.
bool is_init_syn(proto::View datagram) {
  proto::Reader r(datagram);
  const proto::TransportMessage m = proto::decode_transport(r);
  const auto* init = std::get_if<proto::Init>(&m);
  return r.ok() && init && !init->ack;
}

// The interest id ties a declaration to the interest it answers: serve() passes 0, on_message()
// the id the host asked with.
proto::Declare declare(std::optional<std::uint32_t> interest, proto::Declaration body) {
  proto::Declare d;
  d.interest_id = interest;
  d.body = std::move(body);
  return d;
}

// Scope 0 with the key spelled out in full, so no key id has to be declared to the host first.
proto::WireExpr wire(std::string_view key) { return proto::WireExpr{0, key, false}; }

// Callers build the message inside the send call itself, while the key and the payload bytes are
// still alive.
proto::Push push_put(std::string_view key, std::span<const std::uint8_t> payload) {
  proto::Push p;
  p.key = wire(key);
  proto::Put put;
  put.payload = proto::View(payload);
  p.body = put;
  return p;
}

}  // namespace

// Must be owned by a shared_ptr: listen() and open_peer() call shared_from_this() so that their
// coroutines keep it alive.
struct ZenohHand::Impl : std::enable_shared_from_this<ZenohHand::Impl> {
  Simulator& sim;
  ZenohKeySpace space;
  rt::RuntimeHandle runtime;
  proto::Zid zid;
  sockaddr_in at{};  // where the hand listens (its port fixed once bound); under mu

  // Its own keys.
  std::string capability_key, time_sync_key, resources_key, commands_key, alive_key, status_key;
  // seq and next belong to the stream thread alone and need no lock; path and key do not change
  // after construction.
  struct Topic {
    std::string path, key;
    std::uint32_t seq = 0;
    Clock::time_point next{};
  };
  // Filled in the constructor and not resized later, so index i names the same topic here and in
  // each Peer::matched.
  std::vector<Topic> topics;

  // The link is set before the peer enters the map. The other fields are used under this peer's mu
  // once its task runs; a null session means the handshake is not done or the session is over.
  struct Peer {
    std::shared_ptr<transport::Link> link;
    std::shared_ptr<transport::Session> session;  // set once open
    std::mutex mu;
    proto::ExprTable exprs;
    // Key text by the id the host chose. The text is already resolved, so it stays good when the
    // host later undeclares the key id it used.
    std::map<std::uint32_t, std::string> subscribers;
    std::vector<char> matched;  // by topic: some subscriber of this host matches it
  };

  mutable std::mutex mu;
  // Two different waits share this: stream() waits for stopping, stop() for an empty peer map.
  // Hence notify_all and a predicate on both sides.
  std::condition_variable wake;
  // An entry lasts from open_peer() to the end of serve(), so hosts still in the handshake count
  // towards kMaxPeers too.
  std::map<std::uint64_t, std::shared_ptr<Peer>> peers;
  std::shared_ptr<asio::ip::udp::socket> listener;
  asio::any_io_executor listener_strand;
  bool stopping = false;
  std::thread streamer;

  Impl(Simulator& s, ZenohDeviceOptions o) : sim(s), space(s.model(), std::move(o)) {
    const std::string& k = space.key();
    capability_key = zn::capability_key_expr(k);
    time_sync_key = zn::time_sync_key_expr(k);
    resources_key = fmt::format("zarn/{}/**", k);
    commands_key = zn::resource_key_expr(k, "joint_command");
    alive_key = zn::alive_key_expr(k);
    status_key = zn::status_key_expr(k);
    for (const Resource& r : sim.model().resources()) {
      // A resource without Sub access gets no Topic and is therefore not streamed.
      if (!has(r.access, Access::Sub)) continue;
      const std::string path = sim.model().full_path(r);
      topics.push_back({path, zn::resource_key_expr(k, path)});
    }
    // Drawn once per hand: its sessions share this id, and it stays the same over a simulated
    // reboot.
    rt::random_bytes(zid.bytes.data(), zid.bytes.size());
  }

  sockaddr_in address() const {
    std::lock_guard lock(mu);
    return at;
  }

  // ---- the port ----
  std::expected<void, std::string> listen() {
    // The first call binds the endpoint from the options; after a power cycle it is the port bound
    // before, so hosts find the hand where it was.
    auto fd = shared_port_socket(address());
    if (!fd) return std::unexpected(fd.error());
    auto strand = runtime->make_strand();
    auto socket = std::make_shared<asio::ip::udp::socket>(strand);
    asio::error_code ec;
    socket->assign(asio::ip::udp::v4(), *fd, ec);
    // A failed assign leaves the descriptor with the caller, so it is closed by hand; after a good
    // one the socket owns it.
    if (ec) {
      ::close(*fd);
      return std::unexpected("listen: " + ec.message());
    }
    {
      std::lock_guard lock(mu);
      at = bound_address(*fd);  // the port a first "port 0" took, kept for the next boot
      listener = socket;
      listener_strand = strand;
    }
    rt::spawn(runtime, take_new_peers(shared_from_this(), socket));
    return {};
  }

  // A second call finds no listener and does nothing, so going silent and then stopping is fine.
  // The close is posted to the socket's strand so that it does not run alongside the receive,
  // which it ends.
  void close_listener() {
    std::shared_ptr<asio::ip::udp::socket> socket;
    {
      std::lock_guard lock(mu);
      socket = std::exchange(listener, nullptr);
    }
    if (socket) asio::post(listener_strand, [socket] {
      asio::error_code ec;
      socket->close(ec);
    });
  }

  // Static, with shared pointers by value: the coroutine frame then owns both the hand and the
  // socket while a receive is pending.
  static asio::awaitable<void> take_new_peers(std::shared_ptr<Impl> self, std::shared_ptr<asio::ip::udp::socket> socket) {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      // A closed socket ends the loop; other errors, empty datagrams and sources that are not IPv4
      // just cost one turn.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !socket->is_open()) co_return;
      if (ec || n == 0 || !from.address().is_v4()) continue;
      const proto::View datagram(buf.data(), n);
      if (!is_init_syn(datagram)) continue;
      sockaddr_in source{};
      source.sin_family = AF_INET;
      // Asio gives port and address in host order, while sockaddr_in and source_key() work in
      // network order.
      source.sin_port = htons(from.port());
      source.sin_addr.s_addr = htonl(from.address().to_v4().to_uint());
      // The INIT is copied because the next receive overwrites buf.
      self->open_peer(source, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    }
  }

  void open_peer(const sockaddr_in& source, std::vector<std::uint8_t> init) {
    auto peer = std::make_shared<Peer>();
    {
      // Held from the checks to the emplace, so the limit and the one entry per source hold. Once
      // stop() has set stopping, no peer can be added any more. at is read directly below, since
      // address() would lock mu a second time.
      std::lock_guard lock(mu);
      // A datagram of a host that has its socket already came in before that socket existed: it is that session's.
      if (stopping || peers.contains(source_key(source)) || peers.size() >= kMaxPeers) return;
      auto fd = shared_port_socket(at, &source);
      if (!fd) return;
      auto link = transport::Link::adopt(runtime->make_strand(), *fd, transport::LinkKind::Datagram);
      if (!link) return;
      peer->link = primed_link(std::move(link), std::move(init));
      // Sized before the peer's task starts, because rematch() writes by topic index and does not
      // grow it.
      peer->matched.assign(topics.size(), 0);
      peers.emplace(source_key(source), peer);
    }
    // Outside the lock: the task may start at once on this thread.
    rt::spawn(runtime, serve(shared_from_this(), peer, source_key(source)));
  }

  transport::SessionConfig session_config() const {
    transport::SessionConfig c;
    c.zid = zid;
    c.whatami = proto::WhatAmI::Peer;
    c.lease = space.options().lease;
    return c;
  }

  // The whole life of one host: handshake, own declarations, messages until the session ends,
  // clean-up. A failed handshake goes straight to the clean-up, so the map entry goes away in both
  // cases.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Peer> peer, std::uint64_t source) {
    auto opened = co_await transport::Session::accept(peer->link, self->session_config());
    if (opened) {
      std::shared_ptr<transport::Session> session = *opened;
      {
        std::lock_guard lock(peer->mu);
        peer->session = session;
      }
      // 0xff has every option bit set and no key limits it, so all five declarations go out;
      // DECLARE FINAL has to follow them.
      self->send_declarations(*session, kInitialInterest, 0xff, std::nullopt);
      session->send(declare(kInitialInterest, proto::DeclareFinal{}));
      session->flush();
      (void)co_await session->run([&](const proto::NetworkMessage& m, bool) { self->on_message(*peer, *session, m); });
      // The session has ended: from here stream(), stop() and sessions() no longer see it. This
      // lock is released before mu is taken below.
      std::lock_guard lock(peer->mu);
      peer->session.reset();
    }
    peer->link->shutdown();
    std::lock_guard lock(self->mu);
    if (auto it = self->peers.find(source); it != self->peers.end() && it->second == peer) self->peers.erase(it);
    self->wake.notify_all();
  }

  // ---- what one host says ----
  void send_declarations(transport::Session& s, std::optional<std::uint32_t> interest, std::uint8_t options,
                         const std::optional<std::string>& within) {
    // A declaration goes out if its kind is asked for and, when the interest names a key, the two
    // keys intersect.
    auto wanted = [&](std::uint8_t kind, const std::string& key) {
      return (options & kind) && (!within || zn::intersects(*within, key));
    };
    for (auto [id, key] : {std::pair{kCapabilityQ, &capability_key}, {kTimeSyncQ, &time_sync_key}, {kResourcesQ, &resources_key}}) {
      if (wanted(proto::interest_option::kQueryables, *key)) s.send(declare(interest, proto::DeclareQueryable{id, wire(*key), {}}));
    }
    if (wanted(proto::interest_option::kSubscribers, commands_key)) {
      s.send(declare(interest, proto::DeclareSubscriber{kCommandsSub, wire(commands_key)}));
    }
    if (wanted(proto::interest_option::kTokens, alive_key)) s.send(declare(interest, proto::DeclareToken{kAliveToken, wire(alive_key)}));
  }

  // A key this host sent, resolved and checked; none for one that is unknown or malformed.
  static std::optional<std::string> key_of(Peer& p, const proto::WireExpr& w, const char* message) {
    // Needs p.mu held, since on_declare() changes the same table.
    auto k = p.exprs.received(w, message);
    if (!k) return std::nullopt;
    std::string text = k->text();
    if (!zn::validate_key_expr(text)) return std::nullopt;
    return text;
  }

  // Needs p.mu held. Recomputed from all subscribers because they can overlap: if 1 and 2 both
  // match topic 0 and 1 is undeclared, matched[0] must stay set.
  void rematch(Peer& p) {
    for (std::size_t i = 0; i < topics.size(); ++i) {
      p.matched[i] = std::ranges::any_of(p.subscribers, [&](const auto& s) { return zn::intersects(s.second, topics[i].key); });
    }
  }

  void on_message(Peer& p, transport::Session& s, const proto::NetworkMessage& m) {
    if (const auto* d = std::get_if<proto::Declare>(&m)) {
      on_declare(p, s, *d);
    } else if (const auto* push = std::get_if<proto::Push>(&m)) {
      const auto* put = std::get_if<proto::Put>(&push->body);
      std::optional<std::string> key;
      {
        std::lock_guard lock(p.mu);
        // The lock covers just the key lookup, so the stream thread is not held up while a command
        // is carried out.
        key = key_of(p, push->key, "PUSH");
      }
      if (put && key && zn::intersects(*key, commands_key)) space.joint_command(put->payload);
    } else if (const auto* req = std::get_if<proto::Request>(&m)) {
      on_request(p, s, *req);
    } else if (const auto* interest = std::get_if<proto::Interest>(&m)) {
      // Interest 0 was answered unasked in serve(). An interest without the Current bit does not
      // ask for what is declared now, so it gets no answer at all.
      if (interest->id == kInitialInterest || !(interest->mode & proto::interest_mode::kCurrent)) return;
      std::optional<std::string> within;
      // Tells two empty cases of within apart: no key given means everything, an unreadable key
      // means nothing.
      bool known = true;
      if (interest->key) {
        std::lock_guard lock(p.mu);
        within = key_of(p, *interest->key, "INTEREST");
        known = within.has_value();
      }
      // Within a key it cannot read, nothing of its own: the answer is DECLARE FINAL alone.
      if (known) send_declarations(s, interest->id, interest->options, within);
      s.send(declare(interest->id, proto::DeclareFinal{}));
      s.flush();
    }
  }

  void on_declare(Peer& p, transport::Session& s, const proto::Declare& d) {
    bool status_wanted = false;
    {
      std::lock_guard lock(p.mu);
      if (const auto* k = std::get_if<proto::DeclareKeyExpr>(&d.body)) {
        (void)p.exprs.declare(proto::ExprTable::Side::Remote, k->id, k->key);
      } else if (const auto* u = std::get_if<proto::UndeclareKeyExpr>(&d.body)) {
        p.exprs.undeclare(proto::ExprTable::Side::Remote, u->id);
      } else if (const auto* sub = std::get_if<proto::DeclareSubscriber>(&d.body)) {
        auto key = key_of(p, sub->key, "DECLARE");
        // At the limit a known id may still be declared again with another key; a new id is
        // dropped without an answer.
        if (!key || (p.subscribers.size() >= kMaxSubscribers && !p.subscribers.contains(sub->id))) return;
        // Has to come before the next line, which moves the text out of key.
        status_wanted = zn::intersects(*key, status_key);
        p.subscribers[sub->id] = std::move(*key);
        rematch(p);
      } else if (const auto* un = std::get_if<proto::UndeclareSubscriber>(&d.body)) {
        p.subscribers.erase(un->id);
        rematch(p);
      }
    }
    // Sent after p.mu is released. A host that subscribes to the status key learns the state at
    // once; stop() sends the matching "offline".
    if (status_wanted) {
      static constexpr std::string_view kOnline = "online";
      s.send(push_put(status_key, std::span(reinterpret_cast<const std::uint8_t*>(kOnline.data()), kOnline.size())));
      s.flush();
    }
  }

  void on_request(Peer& p, transport::Session& s, const proto::Request& req) {
    std::optional<std::string> key;
    {
      std::lock_guard lock(p.mu);
      key = key_of(p, req.key, "REQUEST");
    }
    std::vector<ZenohAnswer> answers;
    // With an unreadable key there are no answers, and the host gets the final message alone.
    if (key) {
      std::optional<std::span<const std::uint8_t>> payload;
      if (req.body.body) payload = std::span<const std::uint8_t>(req.body.body->payload);
      const std::string params(req.body.parameters.value_or(""));
      // A queryable answers about its own key, whatever the query's wildcards.
      if (zn::intersects(*key, capability_key)) answers.push_back(space.capability(capability_key, params));
      if (zn::intersects(*key, time_sync_key)) answers.push_back(space.time_sync(time_sync_key, payload));
      // Unlike the two above, this queryable covers many keys, so it gets the key of the query
      // itself. One query can match more than one of the three.
      if (zn::intersects(*key, resources_key)) answers.push_back(space.resource(*key, payload));
    }
    bool final = true;
    for (const ZenohAnswer& a : answers) {
      proto::Response r;
      r.request_id = req.id;
      switch (a.kind) {
        case ZenohAnswer::Kind::Reply: {
          r.key = wire(a.key);
          proto::Put put;
          put.payload = proto::View(a.payload);
          r.body = proto::Reply{std::nullopt, put};
          s.send(r);
          break;
        }
        case ZenohAnswer::Kind::Error:
          // key is set here, as answers is filled only when it is.
          r.key = wire(*key);
          r.body = proto::Err{std::nullopt, std::nullopt, proto::View(a.payload)};
          s.send(r);
          break;
        case ZenohAnswer::Kind::Held:
        // One withheld answer holds back the final message for the whole request, even if other
        // answers were sent, so the host is left waiting.
        case ZenohAnswer::Kind::Lost: final = false; break;
        case ZenohAnswer::Kind::Skip: break;
      }
    }
    if (final) s.send(proto::ResponseFinal{req.id, std::nullopt, std::nullopt});
    s.flush();
  }

  // ---- the streams and the power, on the stream thread ----
  std::vector<std::shared_ptr<Peer>> open_peers() const {
    // A snapshot, so that callers can lock or shut down each peer without holding mu. It includes
    // peers still in the handshake.
    std::vector<std::shared_ptr<Peer>> out;
    std::lock_guard lock(mu);
    for (const auto& [_, p] : peers) out.push_back(p);
    return out;
  }

  // The device lost power: its sessions end without a word and its port closes.
  void go_silent() {
    close_listener();
    // Cutting the link ends each serve(), which then removes its peer from the map.
    for (const auto& p : open_peers()) p->link->shutdown();
  }

  void stream() {
    bool powered = true;
    bool told_port_taken = false;
    std::unique_lock lock(mu);
    while (!stopping) {
      // listen(), close_listener() and open_peers() lock mu themselves, so a turn must run without
      // it.
      lock.unlock();
      if (const bool now_powered = sim.zenoh_up(); now_powered != powered) {
        powered = now_powered;
        if (!powered) {
          go_silent();
        } else if (auto back = listen(); !back) {
          // Booted, but its port is someone else's now: it tries again on the next turns. (Booted past 2.7, it
        // speaks the plain protocol and this side stays silent.)
          if (!told_port_taken) std::cerr << "zarn-sim: zenoh: cannot listen again after the reboot: " << back.error() << std::endl;
          told_port_taken = true;
          // Makes the next turn see a change of power again, which is what repeats the attempt;
          // told_port_taken keeps that to one message.
          powered = false;
        } else {
          told_port_taken = false;
        }
      }
      const auto now = Clock::now();
      auto next = now + kIdleTurn;
      const auto hosts = open_peers();
      // Copies, so no peer lock is held while sampling and sending. A subscriber that arrives
      // meanwhile is served from the next turn.
      std::vector<std::pair<std::shared_ptr<transport::Session>, std::vector<char>>> listening;
      for (const auto& p : hosts) {
        std::lock_guard pl(p->mu);
        if (p->session && std::ranges::any_of(p->matched, [](char c) { return c != 0; })) listening.emplace_back(p->session, p->matched);
      }
      for (std::size_t i = 0; i < topics.size(); ++i) {
        Topic& t = topics[i];
        const bool wanted = std::ranges::any_of(listening, [&](const auto& l) { return l.second[i] != 0; });
        if (!wanted || !powered) {
          // A topic nobody hears has no stream: the next one starts from sample 0.
          t.next = now;
          t.seq = 0;
          continue;
        }
        // Read each turn, so a new rate counts from the next sample on. 0 Hz falls back to the
        // configured period; otherwise 120 Hz, say, gives 8333 microseconds.
        const std::uint16_t hz = space.model().topic_rate_hz(t.path);
        const auto period = hz ? std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1000000 / hz))
                               : std::chrono::duration_cast<Clock::duration>(space.options().stream_period);
        // With a 10 ms period and next 25 ms in the past, three samples go out and next lies 5 ms
        // ahead. At 200 ms late, eight go out and the line after the loop moves next to now + 10
        // ms; seq does not count the skipped ones.
        for (int burst = 0; t.next <= now && burst < kMaxBurst; ++burst) {
          t.next += period;
          // Taken once for all listeners, so they get the same bytes. seq moves on even when the
          // model has no sample to give.
          auto sample = space.model().sample(t.path, t.seq++);
          if (!sample) continue;
          for (auto& [session, matched] : listening) {
            if (matched[i]) session->send(push_put(t.key, *sample), false);
          }
        }
        if (t.next <= now) t.next = now + period;
        next = std::min(next, t.next);
      }
      for (auto& [session, _] : listening) session->flush();
      lock.lock();
      // stop() sets stopping under mu, so the wake-up cannot fall between the check and the sleep.
      wake.wait_until(lock, next, [&] { return stopping; });
    }
  }
};

ZenohHand::ZenohHand(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZenohHand::~ZenohHand() { stop(); }

std::expected<std::unique_ptr<ZenohHand>, std::string> ZenohHand::start(Simulator& sim, ZenohDeviceOptions options) {
  auto at = parse_udp_endpoint(options.listen);
  if (!at) return std::unexpected(at.error());
  rt::RuntimeOptions ro;
  ro.workers = 2;
  ro.thread_name = "zenoh-hand";
  auto runtime = rt::Runtime::multi_thread(ro);
  if (!runtime) return std::unexpected(std::string(rt::to_string(runtime.error())));
  auto impl = std::make_shared<Impl>(sim, std::move(options));
  impl->runtime = std::move(*runtime);
  impl->at = *at;
  // Comes after runtime and at are set, since listen() needs both, and before the thread starts,
  // so a failure leaves no thread to join.
  if (auto ok = impl->listen(); !ok) return std::unexpected(ok.error());
  impl->streamer = std::thread([self = impl.get()] { self->stream(); });
  return std::unique_ptr<ZenohHand>(new ZenohHand(std::move(impl)));
}

// Safe to repeat: the destructor calls it again after an explicit stop, and stopping sends the
// second call back.
void ZenohHand::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Joined before the listener closes: a running stream thread could otherwise see power return
  // and open the port again.
  if (impl_->streamer.joinable()) impl_->streamer.join();
  impl_->close_listener();
  static constexpr std::string_view kOffline = "offline";
  for (const auto& p : impl_->open_peers()) {
    std::shared_ptr<transport::Session> session;
    bool status = false;
    {
      std::lock_guard pl(p->mu);
      session = p->session;
      status = std::ranges::any_of(p->subscribers, [&](const auto& s) { return zn::intersects(s.second, impl_->status_key); });
    }
    // Still in the handshake: there is no session to close, so its link is cut and accept() ends.
    if (!session) {
      p->link->shutdown();
      continue;
    }
    if (status) session->send(push_put(impl_->status_key, std::span(reinterpret_cast<const std::uint8_t*>(kOffline.data()), kOffline.size())));
    session->close();
  }
  // The CLOSEs leave before the runtime goes: each session's end removes it.
  {
    std::unique_lock lock(impl_->mu);
    // Waits two seconds at most, so a session that does not end cannot block the stop.
    impl_->wake.wait_for(lock, 2s, [&] { return impl_->peers.empty(); });
  }
  impl_->runtime->shutdown(3s);
}

ZenohDeviceCounts ZenohHand::counts() const { return impl_->space.counts(); }
const std::string& ZenohHand::key() const { return impl_->space.key(); }
std::string ZenohHand::locator() const { return "udp/" + to_string(impl_->address()); }
std::size_t ZenohHand::sessions() const {
  std::size_t n = 0;
  for (const auto& p : impl_->open_peers()) {
    std::lock_guard pl(p->mu);
    // Counts finished handshakes only, so the result can be lower than the number of places taken
    // in peers.
    n += p->session != nullptr;
  }
  return n;
}

}  // namespace zarn::sim
