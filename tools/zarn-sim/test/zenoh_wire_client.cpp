/*
 * Plays the peer of a hand in tests: a coroutine on a private runtime receives messages and sorts
 * them into State, while the test thread sends on the session and sleeps until State holds what it
 * wants. The two sides meet in State, whose mutex guards the records and whose condition variable
 * is notified after each message and each change in the session. Requests and interests draw their
 * ids from one counter, and the incoming records are matched by those ids. Records only grow, so a
 * wait also counts what arrived before it began.
 */
#include "zenoh_wire_client.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/runtime/random.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sim::testing {
namespace {

namespace proto = client::zenoh::proto;
namespace transport = client::zenoh::transport;

// Reads the suffix alone: a key sent as scope number plus suffix comes out as just the suffix, and
// one without a suffix as an empty string.
std::string text_of(const proto::WireExpr& w) { return std::string(w.suffix.value_or("")); }

// Scope 0 with the whole key as suffix, so no declare_key has to come first.
proto::WireExpr wire(std::string_view key) { return proto::WireExpr{0, key, false}; }

// "udp/127.0.0.1:7447" -> a socket bound to loopback and connected there; -1 on failure.
int connected_socket(std::string_view locator) {
  if (!locator.starts_with("udp/")) return -1;
  locator.remove_prefix(4);
  const auto colon = locator.rfind(':');
  if (colon == std::string_view::npos) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(locator.substr(colon + 1)))));
  // Takes numeric IPv4 only; a host name such as "localhost" ends in -1.
  if (::inet_pton(AF_INET, std::string(locator.substr(0, colon)).c_str(), &to.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Room for a few seconds of a 1 kHz stream, should the test's threads be slow on a busy machine (as root the
  // forced size passes the system's cap; else the plain one is what is allowed).
  const int room = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  // Connecting a datagram socket sends nothing: it fixes the destination and makes the kernel drop
  // datagrams from other senders. A hand that isn't listening therefore shows up later, when the
  // session fails to open.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller now owns the descriptor; drive passes it on to the link.
  return fd;
}

}  // namespace

// Shared by the client and the drive coroutine, each holding a shared_ptr. At most one of
// open_failed and ended is ever set: the first when no session came about, the second after one
// has run.
struct WireClient::State {
  std::mutex mu;
  std::condition_variable cv;
  rt::RuntimeHandle runtime;
  std::vector<WireDeclaration> declared;
  std::map<std::uint32_t, WireAnswer> answers;
  std::map<std::string, std::vector<Bytes>> samples;
  std::shared_ptr<transport::Session> session;
  std::optional<transport::SessionEnd> open_failed;
  std::optional<transport::SessionEnd> ended;

  // Runs inside the session's run loop for each message. Payloads are copied into vectors here, so
  // the records don't depend on the message after the call returns.
  void deliver(const proto::NetworkMessage& m) {
    std::lock_guard lock(mu);
    if (const auto* d = std::get_if<proto::Declare>(&m)) {
      WireDeclaration w;
      // Kept for Final and for kinds not listed below, which are recorded as Other with an empty
      // key; the three branches with a key replace the whole record.
      w.interest = d->interest_id;
      if (const auto* s = std::get_if<proto::DeclareSubscriber>(&d->body)) {
        w = {WireDeclaration::Kind::Subscriber, d->interest_id, text_of(s->key)};
      } else if (const auto* q = std::get_if<proto::DeclareQueryable>(&d->body)) {
        w = {WireDeclaration::Kind::Queryable, d->interest_id, text_of(q->key)};
      } else if (const auto* t = std::get_if<proto::DeclareToken>(&d->body)) {
        w = {WireDeclaration::Kind::Token, d->interest_id, text_of(t->key)};
      } else if (std::holds_alternative<proto::DeclareFinal>(d->body)) {
        w.kind = WireDeclaration::Kind::Final;
      }
      declared.push_back(std::move(w));
    } else if (const auto* p = std::get_if<proto::Push>(&m)) {
      // A push that isn't a put leaves no sample.
      if (const auto* put = std::get_if<proto::Put>(&p->body)) {
        samples[text_of(p->key)].emplace_back(put->payload.begin(), put->payload.end());
      }
    } else if (const auto* r = std::get_if<proto::Response>(&m)) {
      WireReply reply;
      if (const auto* ok = std::get_if<proto::Reply>(&r->body)) {
        reply.key = text_of(r->key);
        if (const auto* put = std::get_if<proto::Put>(&ok->body)) reply.payload.assign(put->payload.begin(), put->payload.end());
      } else if (const auto* err = std::get_if<proto::Err>(&r->body)) {
        reply.error = true;
        reply.payload.assign(err->payload.begin(), err->payload.end());
      }
      // The first response for an id creates its entry. Two responses and a final for id 5 give
      // answers[5] two replies and final true.
      answers[r->request_id].replies.push_back(std::move(reply));
    } else if (const auto* f = std::get_if<proto::ResponseFinal>(&m)) {
      answers[f->request_id].final = true;
    }
    cv.notify_all();
  }

  // Takes self by value so that State lives as long as the coroutine.
  static asio::awaitable<void> drive(std::shared_ptr<State> self, int fd, transport::SessionConfig config) {
    auto link = transport::Link::adopt(co_await asio::this_coro::executor, fd, transport::LinkKind::Datagram);
    auto s = co_await transport::Session::connect(link, config);
    if (!s) {
      std::lock_guard lock(self->mu);
      self->open_failed = s.error();
      self->cv.notify_all();
      co_return;
    }
    {
      // The block frees the mutex before the co_await below; held across it, the mutex would stop
      // deliver from recording anything.
      std::lock_guard lock(self->mu);
      self->session = *s;
      self->cv.notify_all();
    }
    // A plain pointer (self outlives the run): g++ 12 destroys a co_await's temporaries twice, a captured
    // shared_ptr among them.
    State* raw = self.get();
    auto end = co_await (*s)->run([raw](const proto::NetworkMessage& m, bool) { raw->deliver(m); });
    std::lock_guard lock(self->mu);
    self->ended = end;
    self->cv.notify_all();
  }
};

std::unique_ptr<WireClient> WireClient::open(std::string_view locator, std::chrono::milliseconds lease) {
  const int fd = connected_socket(locator);
  if (fd < 0) return nullptr;
  rt::RuntimeOptions ro;
  ro.workers = 2;
  ro.thread_name = "wire-client";
  auto state = std::make_shared<State>();
  state->runtime = rt::Runtime::multi_thread(ro).value();
  transport::SessionConfig config;
  rt::random_bytes(config.zid.bytes.data(), config.zid.bytes.size());
  config.whatami = proto::WhatAmI::Client;
  config.lease = lease;
  rt::spawn(state->runtime, State::drive(state, fd, config));
  std::unique_ptr<WireClient> client(new WireClient());
  client->state_ = state;
  // The wait also succeeds on open_failed, which spares the full three seconds, so the session has
  // to be checked separately.
  if (!client->wait(3000ms, [&] { return state->session || state->open_failed; }) || !state->session) {
    state->runtime->shutdown(3000ms);
    return nullptr;
  }
  client->session_ = state->session;
  return client;
}

// Closes first and waits for drive to record the end, then drops both session pointers, and stops
// the runtime last, since drive needs it to finish. After a failed open session_ is null and the
// closing step is skipped.
WireClient::~WireClient() {
  if (session_) {
    session_->close();
    wait(2000ms, [&] { return state_->ended.has_value(); });
    session_.reset();
  }
  {
    std::lock_guard lock(state_->mu);
    state_->session.reset();
  }
  state_->runtime->shutdown(3000ms);
}

// done runs with the mutex held, once before sleeping and again on each wake. It must read state_
// directly: calling a member that locks, such as answer, would deadlock. False means the time ran
// out with done still false.
bool WireClient::wait(std::chrono::milliseconds d, const std::function<bool()>& done) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, done);
}

std::uint32_t WireClient::send_get(std::string_view key, std::string_view parameters) {
  proto::Request r;
  r.id = next_id_++;
  r.key = wire(key);
  if (!parameters.empty()) r.body.parameters = parameters;
  session_->send(r);
  session_->flush();
  return r.id;
}

WireAnswer WireClient::get(std::string_view key, std::string_view parameters, std::optional<Bytes> payload,
                           std::chrono::milliseconds d) {
  proto::Request r;
  r.id = next_id_++;
  r.key = wire(key);
  if (!parameters.empty()) r.body.parameters = parameters;
  if (payload) r.body.body = proto::QueryBody{{}, proto::View(*payload)};
  session_->send(r);
  session_->flush();
  // The lookup creates an empty entry with final false if nothing has come yet. On a time-out the
  // replies so far are returned, and final stays false to tell the caller.
  wait(d, [&] { return state_->answers[r.id].final; });
  return answer(r.id);
}

WireAnswer WireClient::answer(std::uint32_t id) {
  std::lock_guard lock(state_->mu);
  return state_->answers[id];
}

std::optional<std::vector<WireDeclaration>> WireClient::interest(std::uint8_t options, std::optional<std::string> key,
                                                                 std::chrono::milliseconds d) {
  proto::Interest i;
  i.id = next_id_++;
  i.mode = proto::interest_mode::kCurrent;
  i.options = options;
  if (key) i.key = wire(*key);
  session_->send(i);
  session_->flush();
  // Rescans all declarations on each wake and yields a list only once the Final for this id is
  // found. With id 3 and records for 3, no interest, 3 and Final 3, the result is the two
  // declarations and the Final.
  auto answered = [&] {
    std::vector<WireDeclaration> out;
    for (const auto& w : state_->declared) {
      if (w.interest != i.id) continue;
      out.push_back(w);
      if (w.kind == WireDeclaration::Kind::Final) return std::optional(out);
    }
    return std::optional<std::vector<WireDeclaration>>();
  };
  // Locks here instead of using wait, so the list is built under the same lock that saw the Final.
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_for(lock, d, [&] { return answered().has_value(); })) return std::nullopt;
  return answered();
}

void WireClient::send(const proto::NetworkMessage& m) {
  session_->send(m);
  session_->flush();
}

bool WireClient::wait_final(std::uint32_t request_id, std::chrono::milliseconds d) {
  return wait(d, [&] { return state_->answers[request_id].final; });
}

std::vector<WireDeclaration> WireClient::declarations() {
  std::lock_guard lock(state_->mu);
  return state_->declared;
}

// match is called under the mutex, so it must not call back into this client's locking members.
bool WireClient::wait_declaration(const std::function<bool(const WireDeclaration&)>& match, std::chrono::milliseconds d) {
  return wait(d, [&] { return std::ranges::any_of(state_->declared, match); });
}

void WireClient::subscribe(std::uint32_t id, std::string_view key) {
  proto::Declare d;
  d.body = proto::DeclareSubscriber{id, wire(key)};
  session_->send(d);
  session_->flush();
}

void WireClient::declare_key(std::uint16_t id, std::string_view key) {
  proto::Declare d;
  d.body = proto::DeclareKeyExpr{id, wire(key)};
  session_->send(d);
  session_->flush();
}

// The scope must have been declared with declare_key before. After declare_key(7, "zarn/ZH2_001"),
// scope 7 with suffix "/realtime_stream" names zarn/ZH2_001/realtime_stream.
void WireClient::subscribe(std::uint32_t id, std::uint16_t scope, std::string_view suffix) {
  proto::Declare d;
  d.body = proto::DeclareSubscriber{id, proto::WireExpr{scope, suffix, true}};
  session_->send(d);
  session_->flush();
}

void WireClient::unsubscribe(std::uint32_t id) {
  proto::Declare d;
  d.body = proto::UndeclareSubscriber{id, std::nullopt};
  session_->send(d);
  session_->flush();
}

void WireClient::put(std::string_view key, const Bytes& payload) {
  proto::Push p;
  p.key = wire(key);
  proto::Put put;
  put.payload = proto::View(payload);
  p.body = put;
  session_->send(p);
  session_->flush();
}

std::vector<Bytes> WireClient::samples(const std::string& key) {
  std::lock_guard lock(state_->mu);
  return state_->samples[key];
}

// n counts from the opening of the session, not from this call: to wait for 50 more after 20 have
// come, pass 70.
bool WireClient::wait_samples(const std::string& key, std::size_t n, std::chrono::milliseconds d) {
  return wait(d, [&] { return state_->samples[key].size() >= n; });
}

// A key asked for through samples or wait_samples is listed with 0 even if nothing came for it.
std::map<std::string, std::size_t> WireClient::sample_counts() {
  std::lock_guard lock(state_->mu);
  std::map<std::string, std::size_t> out;
  for (const auto& [k, v] : state_->samples) out[k] = v.size();
  return out;
}

// The wait's result can be dropped because ended itself tells: empty means the session was still
// running after d.
std::optional<transport::SessionEnd> WireClient::wait_end(std::chrono::milliseconds d) {
  wait(d, [&] { return state_->ended.has_value(); });
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

}  // namespace zarn::sim::testing
