/*
 * Translates between the session's Messages and Zenoh network messages on one link. Outgoing, send
 * translates under m_ and then flushes; incoming, the reader coroutine that start_zenoh_link
 * spawns passes each network message to deliver, which hands the resulting Message to the session
 * core. Both directions share the key table and the keys of open queries, which m_ guards, and m_
 * is released before the core is called. While deliver runs, flushes asked for on its thread wait
 * in a DeliverBatch until it returns.
 */
#include "zenoh_face.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh::detail {
namespace {

constexpr std::string_view kTarget = "zarn_client::zenoh::session";
// Keys declared per link at most: past it, a key travels whole.
constexpr std::size_t kMaxDeclaredKeys = 4096;
// A link that taught the session this many declarations is worth giving its memory back for.
constexpr std::size_t kManyDeclarations = 1024;
// Puts of a node that names no source get ids of their own, apart from any sequence a source names.
constexpr std::uint64_t kAnonymousPut = std::uint64_t{1} << 40;

// An id shorter than Zid leaves the remaining bytes zero, so ids compare at one fixed width.
Zid zid_of(const proto::Zid& z) {
  Zid out{};
  std::copy_n(z.bytes.begin(), z.size, out.begin());
  return out;
}
proto::Zid wire_zid(const Zid& z) {
  proto::Zid out;
  std::copy(z.begin(), z.end(), out.bytes.begin());
  out.size = static_cast<std::uint8_t>(z.size());
  return out;
}
WhatAmI mode_of(proto::WhatAmI w) {
  switch (w) {
    case proto::WhatAmI::Router: return WhatAmI::Router;
    case proto::WhatAmI::Client: return WhatAmI::Client;
    case proto::WhatAmI::Peer: break;
  }
  return WhatAmI::Peer;
}
proto::WhatAmI wire_mode(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router: return proto::WhatAmI::Router;
    case WhatAmI::Client: return proto::WhatAmI::Client;
    case WhatAmI::Peer: break;
  }
  return proto::WhatAmI::Peer;
}

// The view borrows b's bytes, so b must outlive every use of it; bytes_of goes the other way and
// makes an owned copy.
proto::View view_of(const Bytes& b) { return proto::View(std::span<const std::uint8_t>(b.data(), b.size())); }
Bytes bytes_of(proto::View v) { return Bytes(v.begin(), v.end()); }

// Index into out_ids_, in_ids_ and the names in count_declared. A declaration and its withdrawal
// share a number, so the withdrawal looks where the declaration was stored; tokens fall through to
// 2.
int table_of(Message::Type t) {
  using T = Message::Type;
  switch (t) {
    case T::DeclareSubscriber:
    case T::UndeclareSubscriber: return 0;
    case T::DeclareQueryable:
    case T::UndeclareQueryable: return 1;
    default: break;
  }
  return 2;
}

// The last put this thread encoded, for the next link that sends it under the same key id: a sample that
// the session hands to many links one after the other is encoded once. A put is named by its origin and
// sequence, so the bytes cannot belong to another.
struct EncodedPut {
  Zid origin{};
  std::uint64_t id = 0;
  SampleKind kind = SampleKind::Put;
  std::uint16_t key = 0;  // 0: none held
  proto::Buffer bytes;
  // Declared key ids start at 1, so an entry emptied by setting key to 0 matches no put sent under
  // a declared key.
  bool holds(const Message& m, std::uint16_t k) const { return key == k && id == m.id && kind == m.kind && origin == m.origin; }
};
thread_local EncodedPut last_put;

// While a link's reader hands one message to the session, what its thread sends to Zenoh faces is
// queued and leaves at the end, in as few batches as fit (a reply and its final together).
}  // namespace

// Makes itself the thread's current batch for its lifetime and remembers the one it replaced, so
// batches nest like scopes. ZenohFace::flush looks for the current batch and, if there is one,
// leaves its face here; the destructor then flushes each held face once.
class DeliverBatch {
 public:
  DeliverBatch() : outer_(std::exchange(current_, this)) {}
  ~DeliverBatch() {
    current_ = outer_;
    // Goes to the transport session directly: the face's own flush would queue it again in an
    // outer batch.
    for (auto& f : faces_) f->session_->flush();
  }
  DeliverBatch(const DeliverBatch&) = delete;
  DeliverBatch& operator=(const DeliverBatch&) = delete;
  static DeliverBatch* current() { return current_; }
  // Holds a shared owner, so the face is still there at the flush even if its link ends meanwhile.
  // The face must therefore be owned by a shared_ptr already.
  void hold(ZenohFace* f) {
    if (std::ranges::find(faces_, f, [](const auto& p) { return p.get(); }) == faces_.end())
      faces_.push_back(f->shared_from_this());
  }

 private:
  static thread_local DeliverBatch* current_;
  DeliverBatch* outer_;
  std::vector<std::shared_ptr<ZenohFace>> faces_;
};
thread_local DeliverBatch* DeliverBatch::current_ = nullptr;

// The base class is initialised before session_, so session is still set when agreed() is read and
// is moved from only afterwards.
ZenohFace::ZenohFace(std::shared_ptr<transport::Session> session, const Zid& own)
    : Face(zid_of(session->agreed().zid), mode_of(session->agreed().whatami)), session_(std::move(session)), own_(own) {}

void ZenohFace::flush() {
  if (auto* b = DeliverBatch::current()) {
    b->hold(this);
    return;
  }
  session_->flush();
}

void ZenohFace::close() { session_->close(); }

std::string ZenohFace::address() const { return session_->peer(); }

std::string ZenohFace::peer_text() const {
  auto at = address();
  return zid_text(zid()) + (at.empty() ? "" : " at " + at);
}

void ZenohFace::refuse(const std::string& why) {
  if (std::exchange(refused_, true)) return;
  rt::log::warn(kTarget, "link with {} closed: {}", peer_text(), why);
  session_->close(proto::close_reason::kInvalid);
}

// Keeps in_ids_ and in_bytes_ in step. Declaring an id again replaces its size: id 7 with a
// 10-byte key, then with a 30-byte one, counts as one declaration and adds 20 bytes the second
// time. Withdrawing an unknown id changes nothing and still returns true.
bool ZenohFace::count_declared(int table, std::uint32_t id, std::size_t key_bytes, bool declare) {
  auto& ids = in_ids_[table];
  if (!declare) {
    if (auto it = ids.find(id); it != ids.end()) {
      in_bytes_ -= it->second;
      ids.erase(it);
    }
    return true;
  }
  auto [it, fresh] = ids.try_emplace(id, 0);
  // A fresh id holds 0 here, so this takes something off only for an id declared before.
  in_bytes_ -= it->second;
  it->second = key_bytes;
  in_bytes_ += key_bytes;
  // Exactly 4096 ids of a kind are accepted; the 4097th closes the link. Declaring a known id
  // again cannot trip this.
  if (fresh && ids.size() > kMaxDeclarations) {
    static constexpr const char* kinds[3] = {"subscribers", "queryables", "liveliness tokens"};
    refuse(fmt::format("it declared more than {} {}", kMaxDeclarations, kinds[table]));
    return false;
  }
  if (in_bytes_ > kMaxDeclaredBytes) {
    refuse(fmt::format("its declarations' keys passed {} bytes", kMaxDeclaredBytes));
    return false;
  }
  return true;
}

void ZenohFace::send(const Message& m) {
  {
    // One lock covers the whole translation, so a new key's declaration reaches the transport
    // before another thread can send a message that uses its id. The flush needs no lock and comes
    // after.
    std::lock_guard lock(m_);
    translate_locked(m);
  }
  flush();
}

// Gives the key as a declared id or, for scope 0, as its full text. On a fresh link the first
// repeated "a/b" declares id 1 and returns it, and the next one finds 1 and declares nothing.
// Entries are not removed, so after 4096 distinct keys a new key travels whole each time. The
// caller holds m_.
proto::WireExpr ZenohFace::key_locked(const std::string& key, bool repeated) {
  if (repeated) {
    if (auto it = out_keys_.find(key); it != out_keys_.end()) return proto::WireExpr{it->second, std::nullopt, true};
    if (out_keys_.size() < kMaxDeclaredKeys) {
      const auto id = ++next_key_;
      out_keys_.emplace(key, id);
      // A node may name it back in what it sends us (a reply, say), with our mapping.
      (void)exprs_.declare(proto::ExprTable::Side::Local, id, proto::WireExpr{0, key, false});
      // Must be sent before the caller's message, which names the key by this id alone.
      session_->send(proto::Declare{{}, {}, proto::DeclareKeyExpr{id, proto::WireExpr{0, key, false}}});
      return proto::WireExpr{id, std::nullopt, true};
    }
  }
  return proto::WireExpr{0, key, false};
}

// Declaring finds or makes the wire id of an (origin, id) pair; withdrawing removes it and returns
// it, or 0 if the pair is unknown. One counter serves the three tables: a subscriber gets 1, a
// queryable then gets 2, and declaring that subscriber again still gives 1. Once withdrawn, the
// pair would get a new number. The caller holds m_.
std::uint32_t ZenohFace::wire_id_locked(int table, const Zid& origin, std::uint64_t id, bool declare) {
  auto& ids = out_ids_[table];
  const auto k = std::make_pair(origin, id);
  if (declare) {
    auto [it, fresh] = ids.try_emplace(k, 0);
    if (fresh) it->second = ++next_out_id_;
    return it->second;
  }
  auto it = ids.find(k);
  if (it == ids.end()) return 0;
  const auto wire = it->second;
  ids.erase(it);
  return wire;
}

// Hands the network form of m to the transport without flushing, which is left to send. A message
// type with no case here sends nothing. The caller holds m_.
void ZenohFace::translate_locked(const Message& m) {
  using T = Message::Type;
  switch (m.type) {
    case T::DeclareSubscriber:
    case T::DeclareQueryable:
    case T::DeclareToken: {
      const auto id = wire_id_locked(table_of(m.type), m.origin, m.id, true);
      // Declarations carry their key in full; just puts and queries take up declared key ids.
      const proto::WireExpr key{0, m.key, false};
      proto::Declaration body;
      if (m.type == T::DeclareSubscriber) {
        body = proto::DeclareSubscriber{id, key};
      } else if (m.type == T::DeclareQueryable) {
        body = proto::DeclareQueryable{id, key, std::nullopt};
      } else {
        body = proto::DeclareToken{id, key};
      }
      // The interest id in m, if set, tells the other end which of its interests this declaration
      // answers.
      session_->send(proto::Declare{m.interest, {}, std::move(body)});
      break;
    }
    case T::UndeclareSubscriber:
    case T::UndeclareQueryable:
    case T::UndeclareToken: {
      const auto id = wire_id_locked(table_of(m.type), m.origin, m.id, false);
      if (id == 0) break;  // never declared here
      proto::Declaration body;
      if (m.type == T::UndeclareSubscriber) {
        body = proto::UndeclareSubscriber{id, std::nullopt};
      } else if (m.type == T::UndeclareQueryable) {
        body = proto::UndeclareQueryable{id, std::nullopt};
      } else {
        body = proto::UndeclareToken{id, std::nullopt};
      }
      session_->send(proto::Declare{{}, {}, std::move(body)});
      break;
    }
    case T::DeclareFinal:
      session_->send(proto::Declare{static_cast<std::uint32_t>(m.id), {}, proto::DeclareFinal{}});
      break;
    case T::Put: {
      proto::Push push;
      push.key = key_locked(m.key, true);
      const proto::SourceInfo source{wire_zid(m.origin), 0, static_cast<std::uint32_t>(m.id)};
      if (m.kind == SampleKind::Delete) {
        push.body = proto::Del{std::nullopt, source, std::nullopt};
      } else {
        // Static, so the view taken of it in the next statement stays valid until the push is sent
        // or encoded.
        static const Bytes kEmpty;
        push.body = proto::Put{std::nullopt, std::nullopt, source, std::nullopt, view_of(m.payload ? *m.payload : kEmpty)};
      }
      // Keys sent by their id only: a full key's bytes would be one link's own.
      if (push.key.suffix || push.key.scope == 0) {
        session_->send(push);
        break;
      }
      if (!last_put.holds(m, push.key.scope)) {
        // Cleared first and set again last: if encoding throws halfway, the partial bytes match no
        // later put.
        last_put.key = 0;
        last_put.bytes.clear();
        proto::Writer w(last_put.bytes);
        proto::encode(w, proto::NetworkMessage{push});
        last_put.origin = m.origin;
        last_put.id = m.id;
        last_put.kind = m.kind;
        last_put.key = push.key.scope;
      }
      session_->send_encoded(proto::View(last_put.bytes.data(), last_put.bytes.size()));
      break;
    }
    case T::Query: {
      proto::Request r;
      // hop is the request id on the wire. The other end returns it in its responses, where
      // deliver puts it back into hop, and that is how replies find their query.
      r.id = static_cast<std::uint32_t>(m.hop);
      r.key = key_locked(m.key, true);
      // Every reply counts (several responders may answer with one key): never merged on the way.
      r.body.consolidation = proto::consolidation::kNone;
      if (!m.parameters.empty()) r.body.parameters = m.parameters;
      r.body.source = proto::SourceInfo{wire_zid(m.origin), 0, static_cast<std::uint32_t>(m.id)};
      if (m.payload) r.body.body = proto::QueryBody{proto::Encoding{}, view_of(*m.payload)};
      session_->send(r);
      break;
    }
    case T::Reply:
    case T::ReplyError: {
      proto::Response r;
      r.request_id = static_cast<std::uint32_t>(m.hop);
      r.responder = proto::EntityGlobalId{wire_zid(own_), 0};
      static const Bytes kEmpty;
      const auto payload = view_of(m.payload ? *m.payload : kEmpty);
      // Declared outside the branch so that the text behind r.key lives until r is sent below.
      std::string query_key;
      if (m.type == T::Reply) {
        r.key = proto::WireExpr{0, m.key, false};
        r.body = proto::Reply{std::nullopt, proto::Put{std::nullopt, std::nullopt, std::nullopt, std::nullopt, payload}};
      } else {
        // An error names no key of its own: it answers the query's.
        auto it = queries_in_.find(r.request_id);
        query_key = it != queries_in_.end() ? it->second : std::string();
        r.key = proto::WireExpr{0, query_key, false};
        r.body = proto::Err{std::nullopt, std::nullopt, payload};
      }
      session_->send(r);
      break;
    }
    case T::ReplyFinal:
      // The query's key is forgotten here, so errors for this request have to be sent before its
      // final.
      queries_in_.erase(static_cast<std::uint32_t>(m.hop));
      session_->send(proto::ResponseFinal{static_cast<std::uint32_t>(m.hop), std::nullopt, std::nullopt});
      break;
    case T::KeepAlive: break;  // the transport keeps the link alive
  }
}

// Runs on the link's reader. Each branch builds a Message and passes it to the core under face_id;
// other kinds of network message are ignored.
void ZenohFace::deliver(SessionCore& core, std::uint64_t face_id, const proto::NetworkMessage& nm) {
  if (refused_) return;
  // Replies the core sends on this thread during the call are flushed when this goes out of scope,
  // on the early returns too.
  DeliverBatch batch;
  // Resolves a key to its own string and drops m_ before returning. The lock must not be held into
  // core.handle: a handler that sends on this same face would lock m_ again and deadlock.
  auto key_of = [&](const proto::WireExpr& k, const char* what) -> std::optional<std::string> {
    std::lock_guard lock(m_);
    auto r = exprs_.received(k, what);
    if (!r) {
      rt::log::debug(kTarget, "{}: a key expression that was never declared", what);
      return std::nullopt;
    }
    return r->text();
  };
  // k is null for a withdrawal, which names just the id. The key is resolved first and the bounds
  // are checked next, so a declaration with an unknown key is not counted and one that passes a
  // bound never reaches the core.
  auto declared = [&](Message::Type t, std::uint32_t id, const proto::WireExpr* k) {
    Message m;
    m.type = t;
    m.origin = zid();
    m.id = id;
    if (k) {
      auto key = key_of(*k, "DECLARE");
      if (!key) return;
      m.key = std::move(*key);
    }
    if (!count_declared(table_of(t), id, m.key.size(), k != nullptr)) return;
    core.handle(face_id, m, CallbackPlace::Here);
  };

  if (const auto* d = std::get_if<proto::Declare>(&nm)) {
    using T = Message::Type;
    std::visit(
        [&]<class B>(const B& b) {
          if constexpr (std::is_same_v<B, proto::DeclareKeyExpr>) {
            std::unique_lock lock(m_);
            if (auto ok = exprs_.declare(proto::ExprTable::Side::Remote, b.id, b.key); !ok) {
              // Released first so that the log record and the close run without m_ held.
              lock.unlock();
              refuse(fmt::format("a key expression declaration refused: {}", ok.error().to_string()));
            }
          } else if constexpr (std::is_same_v<B, proto::UndeclareKeyExpr>) {
            std::lock_guard lock(m_);
            exprs_.undeclare(proto::ExprTable::Side::Remote, b.id);
          } else if constexpr (std::is_same_v<B, proto::DeclareSubscriber>) {
            declared(T::DeclareSubscriber, b.id, &b.key);
          } else if constexpr (std::is_same_v<B, proto::DeclareQueryable>) {
            declared(T::DeclareQueryable, b.id, &b.key);
          } else if constexpr (std::is_same_v<B, proto::DeclareToken>) {
            declared(T::DeclareToken, b.id, &b.key);
          } else if constexpr (std::is_same_v<B, proto::UndeclareSubscriber>) {
            declared(T::UndeclareSubscriber, b.id, nullptr);
          } else if constexpr (std::is_same_v<B, proto::UndeclareQueryable>) {
            declared(T::UndeclareQueryable, b.id, nullptr);
          } else if constexpr (std::is_same_v<B, proto::UndeclareToken>) {
            declared(T::UndeclareToken, b.id, nullptr);
          } else if constexpr (std::is_same_v<B, proto::DeclareFinal>) {
            // A final without an interest id counts as the answer to the initial interest; a final
            // for a later interest leaves synced as it was.
            if (d->interest_id.value_or(kInitialInterest) == kInitialInterest) synced = true;
          }
        },
        d->body);
    return;
  }
  if (const auto* p = std::get_if<proto::Push>(&nm)) {
    auto key = key_of(p->key, "PUSH");
    if (!key) return;
    Message m;
    m.type = Message::Type::Put;
    m.key = std::move(*key);
    const std::optional<proto::SourceInfo>* source = nullptr;
    if (const auto* put = std::get_if<proto::Put>(&p->body)) {
      m.payload = bytes_of(put->payload);
      source = &put->source;
    } else {
      const auto& del = std::get<proto::Del>(p->body);
      m.kind = SampleKind::Delete;
      // A delete carries a payload too, an empty one, as an empty put does.
      m.payload.emplace();
      source = &del.source;
    }
    if (*source) {
      m.origin = zid_of((*source)->zid);
      m.id = (*source)->sn;
    } else {
      // No source was named, so the put counts as the peer's own; the first one on a link gets id
      // 2^40 + 1.
      m.origin = zid();
      m.id = kAnonymousPut + ++anonymous_puts_;
    }
    core.handle(face_id, std::move(m), CallbackPlace::Here);
    return;
  }
  if (const auto* r = std::get_if<proto::Request>(&nm)) {
    auto key = key_of(r->key, "REQUEST");
    if (!key) {
      // The key cannot be resolved, so no handler will answer. Ending the request now spares the
      // asker a wait for its timeout. The flush below is held by the batch and happens on return.
      session_->send(proto::ResponseFinal{r->id, std::nullopt, std::nullopt});
      flush();
      return;
    }
    Message m;
    m.type = Message::Type::Query;
    m.key = *key;
    m.hop = r->id;
    if (r->body.parameters) m.parameters = std::string(*r->body.parameters);
    if (r->body.body) m.payload = bytes_of(r->body.body->payload);
    if (r->body.source) {
      m.origin = zid_of(r->body.source->zid);
      m.id = r->body.source->sn;
    } else {
      // Without a source, the peer's id and its request number name the query.
      m.origin = zid();
      m.id = r->id;
    }
    {
      std::lock_guard lock(m_);
      // Stored before the core sees the query, because an error sent from within handle looks its
      // key up here. m.key was copied from key above, so it can be moved now.
      queries_in_[r->id] = std::move(*key);
    }
    core.handle(face_id, m, CallbackPlace::Here);
    return;
  }
  if (const auto* r = std::get_if<proto::Response>(&nm)) {
    Message m;
    // A response is matched to its query by hop alone; origin and id are left unset.
    m.hop = r->request_id;
    if (const auto* reply = std::get_if<proto::Reply>(&r->body)) {
      auto key = key_of(r->key, "RESPONSE");
      if (!key) return;
      m.type = Message::Type::Reply;
      m.key = std::move(*key);
      const auto* put = std::get_if<proto::Put>(&reply->body);
      // A reply whose body is not a put arrives as an empty payload.
      m.payload = put ? bytes_of(put->payload) : Bytes{};
    } else {
      m.type = Message::Type::ReplyError;
      m.payload = bytes_of(std::get<proto::Err>(r->body).payload);
    }
    core.handle(face_id, m, CallbackPlace::Here);
    return;
  }
  if (const auto* f = std::get_if<proto::ResponseFinal>(&nm)) {
    Message m;
    m.type = Message::Type::ReplyFinal;
    m.hop = f->request_id;
    core.handle(face_id, m, CallbackPlace::Here);
    return;
  }
  if (const auto* i = std::get_if<proto::Interest>(&nm)) {
    // The initial interest is answered unasked when the link opens; later ones (a liveliness get, a
    // subscriber of a Zenoh program) get what is declared now, then DECLARE FINAL. What is declared
    // later reaches every link anyway.
    if (i->id == kInitialInterest || (i->mode & proto::interest_mode::kCurrent) == 0) return;
    SyncFilter what;
    what.interest = i->id;
    what.subscribers = (i->options & proto::interest_option::kSubscribers) != 0;
    what.queryables = (i->options & proto::interest_option::kQueryables) != 0;
    what.tokens = (i->options & proto::interest_option::kTokens) != 0;
    if (i->key) {
      auto key = key_of(*i->key, "INTEREST");
      if (!key) return;
      what.key = std::move(*key);
    }
    core.sync_to(face_id, what);
    // Sent after sync_to, since it tells the asker that the current declarations are complete.
    Message fin;
    fin.type = Message::Type::DeclareFinal;
    fin.id = i->id;
    send(fin);
  }
}

transport::SessionConfig transport_config(const SessionCore& core) {
  transport::SessionConfig c;
  c.zid = wire_zid(core.zid());
  c.whatami = wire_mode(core.settings().mode);
  c.lease = std::chrono::milliseconds(core.settings().lease_ms);
  c.open_timeout = std::chrono::milliseconds(core.settings().open_timeout_ms);
  return c;
}

// Joins the face to the core, starts the reader, then sends the opening interest and our
// declarations. Reader and opening exchange may overlap, since the reader runs as its own task.
std::optional<ZenohLink> start_zenoh_link(const std::shared_ptr<SessionCore>& core,
                                          std::shared_ptr<transport::Session> session, bool accepted) {
  auto face = std::make_shared<ZenohFace>(session, core->zid());
  // The other end's id is known only once the transport is open, so links to ourselves and second
  // links to the same node are caught here, before the core has a face to remove.
  if (face->zid() == core->zid() || core->linked_with(face->zid())) {
    session->close();
    return std::nullopt;
  }
  const auto id = core->new_face_id();
  // Comes before the reader starts, so the core knows this id by the time deliver passes it.
  core->add_face(id, face, accepted);
  rt::log::debug(kTarget, "linked with {}", face->peer_text());
  // The state comes in as arguments, not captures: arguments are kept in the coroutine's frame,
  // while captures would die with this temporary lambda. The core is held weakly, so an open link
  // does not keep the session alive.
  rt::spawn(layer_runtime(), [](std::weak_ptr<SessionCore> weak, std::shared_ptr<ZenohFace> face,
                                std::shared_ptr<transport::Session> s, std::uint64_t id) -> asio::awaitable<void> {
    auto why = co_await s->run([&](const proto::NetworkMessage& m, bool) {
      // Once the core is gone, messages still arriving are dropped.
      if (auto core = weak.lock()) face->deliver(*core, id, m);
    });
    // A link we had to end, or whose peer went silent, is worth a record; an orderly end is not.
    using K = transport::SessionEnd::Kind;
    if (why.kind == K::Refused || why.kind == K::Expired) {
      rt::log::warn(kTarget, "link with {} closed: {}", face->peer_text(), why.to_string());
    } else {
      rt::log::debug(kTarget, "link with {} ended: {}", face->peer_text(), why.to_string());
    }
    std::size_t taught = 0;
    // Stays 0 when the core is already gone; only a refused link then counts as a flood.
    if (auto core = weak.lock()) taught = core->remove_face(id);
    const bool flood = taught >= kManyDeclarations || face->refused();
    // refused() has been read by now. Dropping both owners first lets the face's tables be freed
    // before return_free_memory runs.
    face.reset();
    s.reset();
    // A link that declared this much leaves enough freed memory behind to give back.
    if (flood) return_free_memory();
  }(core, face, session, id));
  // Ask for what the other end declares, and tell it ours.
  session->send(proto::Interest{kInitialInterest, proto::interest_mode::kCurrentFuture,
                                proto::interest_option::kKeyExprs | proto::interest_option::kSubscribers |
                                    proto::interest_option::kQueryables | proto::interest_option::kTokens,
                                std::nullopt, {}});
  SyncFilter all;
  // Our declarations and the final below carry the initial interest's id, by which the other end
  // recognises the end of the first exchange.
  all.interest = kInitialInterest;
  core->sync_to(id, all);
  Message fin;
  fin.type = Message::Type::DeclareFinal;
  fin.id = kInitialInterest;
  // send ends with a flush, which also covers the interest handed to the transport above without
  // one.
  face->send(fin);
  return ZenohLink{std::move(face), id};
}

}  // namespace zarn::client::zenoh::detail
