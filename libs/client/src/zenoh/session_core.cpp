/*
 * Routes declarations, puts, queries and replies between this session's own entities and its
 * faces, the links to other sessions. Tables change under m_, while most outgoing messages and
 * callbacks are gathered in an Effects and carried out by apply once the lock is released. What
 * other sessions declare is kept by origin and id with the faces that lead there, and puts and
 * queries follow those faces. A query lives as a Pending entry until its local answerers and its
 * faces are done, its asker is gone or its deadline passes. close() empties all of this in one
 * step.
 */
#include "session_core.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <variant>

#include <fmt/format.h>

#include "links.hpp"
#include "zarn/client/zenoh/key_expr.hpp"
#include "zarn/runtime/random.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::detail {
namespace {

// Marks everything this session originates, which is how its own messages are recognised when they
// come back. SeenWindow hashes a zid by its first bytes, so those must be well spread.
Zid random_zid() {
  Zid z;
  rt::random_bytes(z.data(), z.size());
  return z;
}

Message::Type declare_type(int table, bool declare) {
  // The rows follow the numeric order of Table, since callers pass a cast of it; the column is 0
  // to withdraw and 1 to declare.
  static constexpr Message::Type types[3][2] = {
      {Message::Type::UndeclareSubscriber, Message::Type::DeclareSubscriber},
      {Message::Type::UndeclareQueryable, Message::Type::DeclareQueryable},
      {Message::Type::UndeclareToken, Message::Type::DeclareToken},
  };
  return types[table][declare ? 1 : 0];
}

// Sleeps until the earliest deadline of the session's gets, or until told of an earlier one.
asio::awaitable<void> run_expiry(std::weak_ptr<SessionCore> weak, rt::mpsc::Receiver<char> wake) {
  // The maximum stands for no deadline at all, in which case only a wake-up can end the wait.
  auto next = rt::TimePoint::max();
  for (;;) {
    if (next == rt::TimePoint::max()) {
      // An empty result means the sender is gone, through close() or with the core itself, and
      // ends the task.
      auto token = co_await wake.recv();
      if (!token) co_return;
    } else {
      auto r = co_await rt::select_biased(wake.on_recv(), rt::on_deadline(next));
      if (r.index() == 0 && !std::get<0>(r)) co_return;
    }
    // The core is held for this round only. A reference kept across the wait would keep the core
    // alive for as long as the task sleeps.
    auto core = weak.lock();
    if (!core) co_return;
    next = core->expire_due();
  }
}

rt::TimePoint deadline_in(std::chrono::milliseconds d) {
  // Compared by subtraction, because now + d would overflow for a very long timeout. Such a
  // timeout becomes the maximum, which never falls due.
  auto now = std::chrono::steady_clock::now();
  return d >= rt::TimePoint::max() - now ? rt::TimePoint::max() : now + d;
}

}  // namespace

// Two lowercase digits a byte with zeros kept, so 0x0a gives "0a". peer_address compares against
// this exact form.
std::string zid_text(const Zid& z) {
  std::string out;
  for (auto b : z) out += fmt::format("{:02x}", b);
  return out;
}

// Made at first use and shared by all sessions of the process, whose expiry tasks and callback
// queues are started on it. With no runtime to run them there is nothing to fall back on, hence
// the abort.
const rt::RuntimeHandle& layer_runtime() {
  // Never torn down: tasks of other process-wide runtimes (the subscription hub's) may still reach it at exit.
  static const auto* rt = new rt::RuntimeHandle([] {
    rt::RuntimeOptions o;
    o.workers = 1;
    o.thread_name = "zarn-zenoh";
    auto r = rt::Runtime::multi_thread(std::move(o));
    if (!r) {
      std::fprintf(stderr, "cannot start the publish/subscribe runtime: %s\n", std::string(rt::to_string(r.error())).c_str());
      std::abort();
    }
    return *r;
  }());
  return *rt;
}

// glibc keeps freed memory for later use; this asks it to hand unused pages back to the system.
void return_free_memory() { ::malloc_trim(0); }

// Destroying the state is what ends a local answer, whether or not the callback replied or even
// ran. local_final takes m_, so the last reference must not be dropped while that lock is held.
QueryState::~QueryState() {
  if (auto c = core.lock()) c->local_final(qid);
}

SessionCore::SessionCore(SessionSettings settings) : settings_(std::move(settings)), zid_(random_zid()) {}

SessionCore::~SessionCore() {
  if (callbacks_) callbacks_->close();
}

// Has to run once, with the core already owned by a shared_ptr, before the session is used: until
// then callbacks are dropped and no deadline is watched.
void SessionCore::start() {
  callbacks_ = CallbackQueue::start(layer_runtime());
  auto [tx, rx] = rt::mpsc::unbounded_channel<char>();
  expiry_wake_.emplace(std::move(tx));
  rt::spawn(layer_runtime(), run_expiry(weak_from_this(), std::move(rx)));
}

bool SessionCore::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

// The first call does the work and later ones return. Whatever may run foreign code when closed or
// destroyed is swapped into locals, so that it happens after the lock is released and may come
// back into this core.
void SessionCore::close() {
  std::map<std::uint64_t, std::shared_ptr<Face>> faces;
  std::map<std::uint64_t, Pending> pending;
  std::map<std::uint64_t, LocalSub> subs, lsubs;
  std::map<std::uint64_t, LocalQueryable> queryables;
  std::shared_ptr<CallbackQueue> callbacks;
  std::optional<rt::mpsc::Sender<char>> expiry_wake;
  std::vector<std::shared_ptr<CallbackSlot>> retired;
  std::vector<std::move_only_function<void()>> hooks;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    // Set under the same lock that the declaring methods check it under, so nothing can be added
    // to tables already emptied.
    closed_ = true;
    faces.swap(faces_);
    accepted_faces_.clear();
    relayed_.clear();
    pending.swap(pending_);
    subs.swap(subs_);
    lsubs.swap(liveliness_subs_);
    queryables.swap(queryables_);
    callbacks.swap(callbacks_);
    expiry_wake.swap(expiry_wake_);
    deadlines_.clear();
    hooks.swap(close_hooks_);
    for (auto& [id, p] : pubs_)
      for (auto& [lid, cb] : p.listeners) retired.push_back(cb.slot);
    remote_subs_.clear();
    remote_queryables_.clear();
    remote_tokens_.clear();
    for (auto& i : remote_index_) i = {};
    face_entries_.clear();
    pub_index_ = {};
    tokens_.clear();
    pubs_.clear();
    listener_pub_.clear();
    subscribers_moved();
  }
  for (auto& [id, q] : queryables) retired.push_back(q.cb.slot);
  // Comes before the queue is closed: a call still queued for one of these slots then finds it no
  // longer alive and leaves the user's function alone.
  for (auto& slot : retired) slot->retire();
  for (auto& [id, f] : faces) f->close();
  for (auto& h : hooks) h();
  if (callbacks) callbacks->close();  // what was queued still runs
  // Dropping the senders ends every channel, and the expiry task.
}

// Ids must stay nonzero: 0 is used as the face of this session's own traffic and as "except
// nobody".
std::uint64_t SessionCore::new_face_id() {
  std::lock_guard lock(m_);
  return ++next_face_;
}

// Must come before the face's first message is handled or sync_to is called for it, since both
// ignore a face they do not know. After close() the face is not taken in.
void SessionCore::add_face(std::uint64_t id, std::shared_ptr<Face> f, bool accepted) {
  std::lock_guard lock(m_);
  if (closed_) return;
  faces_.emplace(id, std::move(f));
  if (accepted) accepted_faces_.insert(id);
}

// Needs m_ held. Own entities are looked up by id in the local maps, those of others by origin and
// id in the remote tables.
bool SessionCore::declared(Table t, const EntityKey& k) {
  if (k.first != zid_) return table(t).contains(k);
  switch (t) {
    case Table::Subscribers: return subs_.contains(k.second);
    case Table::Queryables: return queryables_.contains(k.second);
    case Table::Tokens: break;
  }
  return tokens_.contains(k.second);
}

// Teaches one face what this session has to offer, narrowed by kind and, if a key is given, by
// intersection with it. It works in two passes because the sending is done without the lock.
void SessionCore::sync_to(std::uint64_t face, const SyncFilter& what) {
  Effects fx;
  std::vector<std::pair<Table, EntityKey>> sent;
  {
    std::lock_guard lock(m_);
    auto it = faces_.find(face);
    if (it == faces_.end()) return;
    const bool wanted[3] = {what.subscribers, what.queryables, what.tokens};
    auto send = [&](Table t, const Zid& origin, std::uint64_t id, const std::string& key) {
      if (!wanted[static_cast<int>(t)] || (what.key && !intersects(*what.key, key))) return;
      Message m;
      m.type = declare_type(static_cast<int>(t), true);
      m.origin = origin;
      m.id = id;
      m.key = key;
      m.interest = what.interest;
      fx.sends.emplace_back(it->second, std::move(m));
      sent.emplace_back(t, EntityKey{origin, id});
    };
    for (auto& [id, s] : subs_) send(Table::Subscribers, zid_, id, s.key);
    for (auto& [id, q] : queryables_) send(Table::Queryables, zid_, id, q.key);
    for (auto& [id, k] : tokens_) send(Table::Tokens, zid_, id, k);
    // A router passes on what it learned from others. Any other session offers only its own
    // entities, plus the relayed tokens if the face is an accepted one.
    if (is_router()) {
      for (int t = 0; t < 3; ++t)
        for (auto& [k, r] : table(static_cast<Table>(t))) send(static_cast<Table>(t), k.first, k.second, r.key);
    } else if (accepted_faces_.contains(face)) {
      // at() holds because forget removes a token from relayed_ under the same lock that removes
      // it from the table.
      for (const auto& k : relayed_) send(Table::Tokens, k.first, k.second, remote_tokens_.at(k).key);
    }
  }
  apply(fx);
  // A withdrawal made meanwhile went out on its own thread and may have reached the face before the declaration
  // it withdraws: what is gone by now is withdrawn again, after it. Later withdrawals leave after this look.
  Effects again;
  {
    std::lock_guard lock(m_);
    auto it = faces_.find(face);
    if (it == faces_.end()) return;
    for (auto& [t, k] : sent) {
      if (declared(t, k)) continue;
      Message m;
      m.type = declare_type(static_cast<int>(t), false);
      m.origin = k.first;
      m.id = k.second;
      again.sends.emplace_back(it->second, std::move(m));
    }
  }
  apply(again);
}

// Withdraws what the face had taught and settles the queries it took part in. Returns how many
// entities it had taught; an unknown face gives 0, so a second call does no harm.
std::size_t SessionCore::remove_face(std::uint64_t face) {
  Effects fx;
  std::size_t taught = 0;
  {
    std::lock_guard lock(m_);
    if (faces_.erase(face) == 0) return 0;
    // The face's set is taken out of the map before the loop, because forget erases from that same
    // set and would otherwise change it while it is being walked.
    if (auto entries = face_entries_.extract(face)) {
      taught = entries.mapped().size();
      for (auto& [t, k] : entries.mapped()) forget(fx, t, face, k);
    }
    accepted_faces_.erase(face);  // after: what it taught the others is withdrawn from them
    std::vector<std::uint64_t> touched;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // The query came from this face. With its entry gone, replies still on their way find no
      // match and are dropped.
      if (it->second.up && it->second.up_face == face) {
        it = pending_.erase(it);  // nobody left to answer
        continue;
      }
      // The query had been passed to this face, which now counts as having answered. The ids are
      // gathered first because maybe_finish may erase entries and so break this iteration.
      if (it->second.faces.erase(face) != 0) touched.push_back(it->first);
      ++it;
    }
    for (auto qid : touched) maybe_finish(fx, qid);
  }
  apply(fx);
  return taught;
}

std::vector<std::string> SessionCore::peer_zids() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (auto& [id, f] : faces_) out.push_back(zid_text(f->zid()));
  return out;
}

// Gives an empty text for a zid with no link. With several links to the same one, the lowest face
// id wins.
std::string SessionCore::peer_address(std::string_view zid) const {
  std::lock_guard lock(m_);
  for (auto& [id, f] : faces_) {
    if (zid_text(f->zid()) == zid) return f->address();
  }
  return {};
}

bool SessionCore::linked_with(const Zid& z) const {
  std::lock_guard lock(m_);
  return std::ranges::any_of(faces_, [&](const auto& f) { return f.second->zid() == z; });
}

// The faces are copied out and closed without the lock, since their removal comes back through
// remove_face, which takes m_.
void SessionCore::close_links_with(const std::vector<Zid>& zids) {
  std::vector<std::shared_ptr<Face>> ending;
  {
    std::lock_guard lock(m_);
    for (auto& [id, f] : faces_)
      if (std::ranges::find(zids, f->zid()) != zids.end()) ending.push_back(f);
  }
  for (auto& f : ending) f->close();  // each removes itself as its reader ends
}

void SessionCore::add_locator(std::string l) {
  std::lock_guard lock(m_);
  locators_.push_back(std::move(l));
}

void SessionCore::remove_locator(const std::string& l) {
  std::lock_guard lock(m_);
  std::erase(locators_, l);
}

// All callers share one hold for as long as one of them keeps it; afterwards the next call makes a
// new one. make runs under hold_m_, so two callers cannot both make one, and it may still use
// methods that take m_.
std::shared_ptr<void> SessionCore::fixed_listen_hold(const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(hold_m_);
  if (auto h = fixed_listen_hold_.lock()) return h;
  auto h = make();
  fixed_listen_hold_ = h;
  return h;
}

// A hook added after closing runs at once on the caller's thread, without the lock, so it runs no
// matter which side came first.
void SessionCore::add_close_hook(std::move_only_function<void()> f) {
  std::unique_lock lock(m_);
  if (!closed_) {
    close_hooks_.push_back(std::move(f));
    return;
  }
  lock.unlock();
  f();
}

std::vector<std::string> SessionCore::locators() const {
  std::lock_guard lock(m_);
  return locators_;
}

// Must be called without m_, which it takes itself. Slots are retired first, so withdrawn
// callbacks are stopped before the news goes out; messages are sent next and callbacks queued
// last.
void SessionCore::apply(Effects& fx, CallbackPlace place) {
  for (auto& slot : fx.retired) slot->retire();
  for (auto& [face, m] : fx.sends) face->send(m);
  if (fx.calls.empty()) return;
  std::shared_ptr<CallbackQueue> cb;
  {
    std::lock_guard lock(m_);
    cb = callbacks_;
  }
  if (!cb) return;  // closed: the callbacks (and the Query objects they hold) are dropped here
  for (auto& f : fx.calls) cb->post(std::move(f), place);
}

SessionCore::RemoteTable& SessionCore::table(Table t) {
  switch (t) {
    case Table::Subscribers: return remote_subs_;
    case Table::Queryables: return remote_queryables_;
    case Table::Tokens: break;
  }
  return remote_tokens_;
}

// Only gathers copies for the faces, under the caller's lock. An except of 0 leaves nobody out, as
// for this session's own declarations.
void SessionCore::broadcast(Effects& fx, const Message& m, std::uint64_t except) {
  for (auto& [id, f] : faces_)
    if (id != except) fx.sends.emplace_back(f, m);
}

std::vector<std::uint64_t> SessionCore::faces_towards(Table t, const std::string& key, std::uint64_t except) const {
  std::vector<std::uint64_t> out;
  const auto& tab = const_cast<SessionCore*>(this)->table(t);
  // One face is picked for each matching entity, the first that is not except, and a face is
  // listed once. With A behind faces 3 and 5 and B behind 3, the result is {3}; if the message
  // came from 3 it is {5}, through A alone.
  remote_index_[static_cast<int>(t)].visit(key, [&](const EntityKey& k) {
    for (auto f : tab.at(k).faces) {
      if (f == except) continue;
      if (std::ranges::find(out, f) == out.end()) out.push_back(f);
      break;
    }
    return true;
  });
  return out;
}

// Notes that the face leads to an entity. Only the first face to do so raises events, counts and
// passes the news on; further ones are spare ways that keep the entity known when one link ends.
void SessionCore::learn(Effects& fx, Table t, std::uint64_t face, const Message& m) {
  if (m.origin == zid_) return;  // our own, come back through a router
  const EntityKey k{m.origin, m.id};
  if (t == Table::Subscribers) subscribers_moved();  // a further face to one changes the road too
  // Creates the entry if it is missing. An empty face list is proof of a new one, because forget
  // erases an entry together with its last face.
  auto& r = table(t)[k];
  bool fresh = r.faces.empty();
  if (std::ranges::find(r.faces, face) == r.faces.end()) {
    r.faces.push_back(face);
    face_entries_[face].emplace(t, k);
  }
  if (!fresh) return;
  r.key = m.key;
  remote_index_[static_cast<int>(t)].insert(r.key, k);
  if (t == Table::Tokens) token_event(fx, m.key, SampleKind::Put, m.origin);
  if (t == Table::Subscribers) subscriber_changed(fx, m.key, true);
  // A router tells every other face. Otherwise a token that qualifies goes to the other accepted
  // faces, and the limit is tested before the insertion, so a token beyond it is neither noted nor
  // sent.
  if (is_router()) broadcast(fx, m, face);
  else if (relays(t, face, m.key) && relayed_.size() < kMaxRelayed && relayed_.insert(k).second) relay(fx, m, face);
}

bool SessionCore::relays(Table t, std::uint64_t face, const std::string& key) const {
  // "zarn/<sn>/@node/<n>", of one device
  if (t != Table::Tokens || !accepted_faces_.contains(face)) return false;
  // "zarn/" is 5 characters, so for "zarn/AB12/@node/n" the rest starts at 5 + 4 = 9 and reads
  // "/@node/n". A wildcard names no single device and is refused.
  const auto sn = device_of(key);
  return sn && *sn != "*" && std::string_view(key).substr(5 + sn->size()).starts_with("/@node/");
}

void SessionCore::relay(Effects& fx, const Message& m, std::uint64_t from) {
  // The lookup in faces_ is needed because remove_face takes a leaving face out of that map first
  // and out of accepted_faces_ only after its entries are withdrawn.
  for (auto id : accepted_faces_)
    if (auto f = faces_.find(id); id != from && f != faces_.end()) fx.sends.emplace_back(f->second, m);
}

// Undoes learn for one face. The entity itself goes, with its events, count and withdrawal to
// others, only when no other face leads to it.
void SessionCore::forget(Effects& fx, Table t, std::uint64_t face, const EntityKey& k) {
  auto& tab = table(t);
  auto it = tab.find(k);
  if (it == tab.end()) return;
  if (t == Table::Subscribers) subscribers_moved();
  std::erase(it->second.faces, face);
  // Keeps the reverse map in step. During remove_face the face's set has already been taken out,
  // and nothing is found here.
  if (auto taught = face_entries_.find(face); taught != face_entries_.end()) {
    taught->second.erase({t, k});
    if (taught->second.empty()) face_entries_.erase(taught);
  }
  if (!it->second.faces.empty()) return;
  // Saved before the entry is erased, since the index, the events and the match counts still need
  // it.
  auto key = std::move(it->second.key);
  tab.erase(it);
  remote_index_[static_cast<int>(t)].erase(key, k);
  if (t == Table::Tokens) token_event(fx, key, SampleKind::Delete, k.first);
  if (t == Table::Subscribers) subscriber_changed(fx, key, false);
  // The withdrawal follows the way the declaration went: a token that was never relayed is not
  // withdrawn from anyone.
  const bool relayed = !is_router() && relayed_.erase(k) != 0;
  if (is_router() || relayed) {
    Message m;
    m.type = declare_type(static_cast<int>(t), false);
    m.origin = k.first;
    m.id = k.second;
    if (is_router()) broadcast(fx, m, face);
    else relay(fx, m, face);
  }
}

void SessionCore::token_event(Effects&, const std::string& key, SampleKind kind, const Zid& holder) {
  // Sent under the lock so that watchers see changes in the order the tables made them; a receiver
  // that has gone is ignored.
  for (auto& [id, s] : liveliness_subs_)
    if (intersects(s.key, key)) (void)s.tx.try_send(Sample{key, {}, kind, zid_text(holder)});
}

// Counts a remote subscriber once, however many faces lead to it. subscriber_changed later moves
// this number by one for each entity, so both have to count alike.
std::size_t SessionCore::count_subscribers(const std::string& key) const {
  std::size_t n = 0;
  for (auto& [id, s] : subs_)
    if (intersects(s.key, key)) ++n;
  remote_index_[static_cast<int>(Table::Subscribers)].visit(key, [&](const EntityKey&) { return ++n, true; });
  return n;
}

// Moves the count of every publisher whose key intersects. Listeners hear only of a change between
// none and some: from 1 to 2 nothing is posted, from 1 to 0 they get false.
void SessionCore::subscriber_changed(Effects& fx, const std::string& key, bool added) {
  subscribers_moved();
  pub_index_.visit(key, [&](const std::uint64_t& id) {
    auto& p = pubs_.at(id);
    p.matches = added ? p.matches + 1 : p.matches - 1;
    const bool now = p.matches != 0;
    if (now == p.matching) return true;
    p.matching = now;
    for (auto& [lid, cb] : p.listeners)
      fx.calls.emplace_back([cb, now] {
        // The slot is checked when the call runs, not when it is queued, so a listener withdrawn
        // in between is not called. The value is the one at the time of the change.
        std::lock_guard lock(cb.slot->m);
        if (cb.slot->alive) (*cb.f)(now);
      });
    return true;
  });
}

void SessionCore::handle(std::uint64_t face, const Message& m, CallbackPlace place) {
  handle_message(face, m, nullptr, place);
}

// The message appears twice, for reading and for moving from; the overload above passes no owner,
// so there every subscriber gets copies.
void SessionCore::handle(std::uint64_t face, Message&& m, CallbackPlace place) { handle_message(face, m, &m, place); }

void SessionCore::handle_message(std::uint64_t face, const Message& m, Message* owned, CallbackPlace place) {
  Effects fx;
  {
    std::lock_guard lock(m_);
    // Messages from a face already removed are ignored. A late declaration would otherwise leave
    // an entry that no later removal of that face would clear.
    if (closed_ || !faces_.contains(face)) return;
    using T = Message::Type;
    switch (m.type) {
      case T::DeclareSubscriber: learn(fx, Table::Subscribers, face, m); break;
      case T::DeclareQueryable: learn(fx, Table::Queryables, face, m); break;
      case T::DeclareToken: learn(fx, Table::Tokens, face, m); break;
      case T::UndeclareSubscriber: forget(fx, Table::Subscribers, face, {m.origin, m.id}); break;
      case T::UndeclareQueryable: forget(fx, Table::Queryables, face, {m.origin, m.id}); break;
      case T::UndeclareToken: forget(fx, Table::Tokens, face, {m.origin, m.id}); break;
      case T::Put: route_put(fx, face, m, owned); break;
      case T::Query: route_query(fx, face, m); break;
      case T::Reply:
      case T::ReplyError: {
        // The hop is the query id this session put into the query it passed on. No entry means the
        // query has ended or timed out, and the reply is dropped.
        auto it = pending_.find(m.hop);
        if (it == pending_.end()) break;
        Reply r;
        if (m.type == T::Reply) {
          r.result = Sample{m.key, m.payload.value_or(Bytes{}), SampleKind::Put, {}};
        } else {
          r.result = std::unexpected(ReplyError{m.payload.value_or(Bytes{})});
        }
        deliver_reply(fx, it->second, std::move(r));
        break;
      }
      case T::ReplyFinal: {
        auto it = pending_.find(m.hop);
        if (it == pending_.end()) break;
        // Faces are kept as a set, so a repeated final from one of them cannot stand in for
        // another that is still answering.
        it->second.faces.erase(face);
        maybe_finish(fx, m.hop);
        break;
      }
      case T::KeepAlive:
      case T::DeclareFinal: break;
    }
  }
  apply(fx, place);
}

void SessionCore::keep_single_writer(SingleWriter w) {
  std::lock_guard lock(m_);
  single_writer_ = std::move(w);
}

// Reads single_writer_ unchecked, so callers must know it is set. A face leads to the device if it
// taught the device's token, either directly or as one of several ways.
bool SessionCore::leads_to_device(std::uint64_t face) const {
  return std::ranges::any_of(remote_tokens_, [&](const auto& t) {
    return t.second.key == single_writer_->device_token && std::ranges::find(t.second.faces, face) != t.second.faces.end();
  });
}

// Own writes, from face 0, pass, and so do those arriving over a face that leads to the device.
// The cheap tests come first and spare the walk over all tokens for unrelated keys.
bool SessionCore::refused_write(std::uint64_t from, const std::string& key) const {
  return single_writer_ && from != 0 && key.starts_with(single_writer_->prefix) && !leads_to_device(from);
}

void SessionCore::own_subscribers(const std::string& key, std::vector<std::uint64_t>& out) const {
  out.clear();  // kept, not reallocated: a route is refilled whenever a subscriber moves
  for (auto& [id, s] : subs_)
    if (intersects(s.key, key)) out.push_back(id);
}

// Remembers the last route only, which serves a run of puts on one key from one face. A moved
// subscriber changes the generation and makes it stale. The reference is good until the next call
// refills it.
const SessionCore::PutRoute& SessionCore::put_route(std::uint64_t from, const std::string& key) {
  auto& r = put_route_;
  if (r.generation == subs_generation_ && r.from == from && r.key == key) return r;
  r.generation = subs_generation_;
  r.from = from;
  r.key = key;
  own_subscribers(key, r.subs);
  // A session that is not a router delivers what comes from a face to its own subscribers alone
  // and does not carry it on to other links.
  r.faces = from != 0 && !is_router() ? std::vector<std::uint64_t>{} : faces_towards(Table::Subscribers, key, from);
  return r;
}

void SessionCore::route_put(Effects& fx, std::uint64_t from, const Message& m, Message* owned) {
  // The seen test also notes the id, so it must run once for each arriving message. Own puts are
  // dropped before it, as their subscribers were served when they were sent.
  if (m.origin == zid_ || seen_puts_.seen(m.origin, m.id)) return;
  const PutRoute& route = put_route(from, m.key);
  // The faces' copies first: the last subscriber may then take the message's own key and payload.
  const auto& faces = route.faces;
  // A refused write is held back only from the faces that lead to the device; other faces and own
  // subscribers still get it.
  const bool refused = !faces.empty() && refused_write(from, m.key);
  for (auto f : faces) {
    if (refused && leads_to_device(f)) continue;  // another process's command: the device is not its to drive
    fx.sends.emplace_back(faces_.at(f), m);
  }
  const auto& subs = route.subs;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    auto& sub = subs_.at(subs[i]);
    // With three subscribers the first two get copies and the third takes the original. Key and
    // payload of m are empty after that, so nothing may read them later.
    if (owned && i + 1 == subs.size()) {
      sub.deliver(Sample{std::move(owned->key), owned->payload ? std::move(*owned->payload) : Bytes{}, m.kind, {}});
    } else {
      sub.deliver(Sample{m.key, m.payload.value_or(Bytes{}), m.kind, {}});
    }
  }
}

// Hands the query to each matching queryable and each face that leads to one, counting both in p.
// A false result means nobody will answer, and the caller has to end the query itself.
bool SessionCore::fan_out(Effects& fx, std::uint64_t qid, Pending& p, std::uint64_t from, const Message& m) {
  for (auto& [id, q] : queryables_) {
    if (!intersects(q.key, m.key)) continue;
    // Each queryable gets a state of its own, so its destruction lowers locals exactly once for
    // the one added below.
    auto st = std::make_shared<QueryState>();
    st->core = weak_from_this();
    st->qid = qid;
    st->key = m.key;
    st->parameters = m.parameters;
    st->payload = m.payload;
    ++p.locals;
    // The state travels inside the call. If the slot is no longer alive or the call is dropped
    // unrun, the state still dies with it and the query can finish.
    fx.calls.emplace_back([cb = q.cb, st]() mutable {
      std::lock_guard lock(cb.slot->m);
      if (cb.slot->alive) (*cb.f)(Query(std::move(st)));
    });
  }
  if (from == 0 || is_router()) {
    Message fwd = m;
    // The hop becomes this session's id for the query, by which replies find their way back.
    // Origin and id stay, since other sessions recognise duplicates by them.
    fwd.hop = qid;
    for (auto f : faces_towards(Table::Queryables, m.key, from)) {
      p.faces.insert(f);
      fx.sends.emplace_back(faces_.at(f), fwd);
    }
  }
  return p.locals != 0 || !p.faces.empty();
}

// The asker counts this session among those still answering, so each path that leaves no Pending
// entry must send a ReplyFinal itself, or the asker would wait on.
void SessionCore::route_query(Effects& fx, std::uint64_t from, const Message& m) {
  auto& up = faces_.at(from);
  if (seen_queries_.seen(m.origin, m.id)) {
    Message fin;
    fin.type = Message::Type::ReplyFinal;
    fin.hop = m.hop;
    fx.sends.emplace_back(up, fin);
    return;
  }
  // A query that carries a payload is treated as a write. It gets the refusal as an error reply
  // and then the final; one without a payload goes through.
  if (m.payload && refused_write(from, m.key)) {
    Message err;
    err.type = Message::Type::ReplyError;
    err.hop = m.hop;
    err.payload = single_writer_->refusal;
    fx.sends.emplace_back(up, err);
    Message fin;
    fin.type = Message::Type::ReplyFinal;
    fin.hop = m.hop;
    fx.sends.emplace_back(up, fin);
    return;
  }
  auto qid = next_id();
  Pending p;
  p.up = up;
  p.up_face = from;
  p.up_hop = m.hop;
  p.key = m.key;
  if (!fan_out(fx, qid, p, from, m)) {
    Message fin;
    fin.type = Message::Type::ReplyFinal;
    fin.hop = m.hop;
    fx.sends.emplace_back(up, fin);
    return;
  }
  // Entered under the same lock as fan_out and before apply starts the work, so no reply can
  // arrive ahead of its entry.
  pending_.emplace(qid, std::move(p));
}

// A sink marks a get of this session. Otherwise the reply goes back one hop: if the asker's hop
// was 7 and our id is 40, it came in under 40 and leaves under 7.
void SessionCore::deliver_reply(Effects& fx, Pending& p, Reply r) {
  if (p.sink) {
    (void)p.sink->try_send(std::move(r));
    return;
  }
  Message m;
  m.hop = p.up_hop;
  if (r.result) {
    m.type = Message::Type::Reply;
    m.key = r.result->key_expr;
    m.payload.emplace(std::move(r.result->payload));
  } else {
    m.type = Message::Type::ReplyError;
    m.payload.emplace(std::move(r.result.error().payload));
  }
  fx.sends.emplace_back(p.up, std::move(m));
}

// Ends a query once no local answerer and no face is left, and does nothing before that. It may
// erase the entry, so references into pending_ must not be used afterwards.
void SessionCore::maybe_finish(Effects& fx, std::uint64_t qid) {
  auto it = pending_.find(qid);
  if (it == pending_.end() || it->second.locals != 0 || !it->second.faces.empty()) return;
  auto& p = it->second;
  // Without this the set would keep a deadline for a query that no longer exists and wake the
  // expiry task for nothing.
  if (p.deadline) deadlines_.erase({*p.deadline, qid});
  if (p.up) {
    Message fin;
    fin.type = Message::Type::ReplyFinal;
    fin.hop = p.up_hop;
    fx.sends.emplace_back(p.up, fin);
  }
  pending_.erase(it);  // a get's sender goes with it: its channel ends
}

// A reply to a query that has already timed out, or whose asker has left, is dropped and still
// counts as success; only a mismatched key or a closed session is an error.
std::expected<void, Error> SessionCore::local_reply(const QueryState& q, Reply r) {
  if (r.result && !intersects(r.result->key_expr, q.key))
    return std::unexpected(Error::of(Error::Kind::ReplyKeyMismatch, r.result->key_expr));
  Effects fx;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    auto it = pending_.find(q.qid);
    if (it != pending_.end()) deliver_reply(fx, it->second, std::move(r));
  }
  apply(fx);
  return {};
}

void SessionCore::local_final(std::uint64_t qid) {
  Effects fx;
  {
    std::lock_guard lock(m_);
    auto it = pending_.find(qid);
    // The query may be gone already, through its deadline, the asker's departure or close().
    if (it == pending_.end()) return;
    --it->second.locals;
    maybe_finish(fx, qid);
  }
  apply(fx);
}

// Ends every get whose time has come and returns when to look next. The set is ordered by time and
// then by id, so the walk stops at the first deadline still ahead.
rt::TimePoint SessionCore::expire_due() {
  std::lock_guard lock(m_);
  auto now = std::chrono::steady_clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    auto qid = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    auto it = pending_.find(qid);
    if (it == pending_.end() || !it->second.sink) continue;
    // The caller receives this as one last error reply; erasing the entry then drops the sender
    // and ends the channel.
    std::string text = "Timeout";
    (void)it->second.sink->try_send(Reply{std::unexpected(ReplyError{Bytes(text.begin(), text.end())})});
    pending_.erase(it);
  }
  // Records how long the task is about to sleep, which lets get() wake it only for something
  // earlier.
  expiry_armed_ = deadlines_.empty() ? rt::TimePoint::max() : deadlines_.begin()->first;
  return expiry_armed_;
}

std::expected<std::uint64_t, Error> SessionCore::declare_subscriber(std::string key, rt::mpsc::Sender<Sample> tx,
                                                                    std::function<bool(Sample&)> sink) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  Effects fx;
  std::uint64_t id;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    id = next_id();
    Message m = own_message(Message::Type::DeclareSubscriber, id, key);
    // The message above and the count here use the key before the next step moves it into the
    // table.
    subscriber_changed(fx, key, true);
    subs_.emplace(id, LocalSub{std::move(key), std::move(tx), std::move(sink)});
    broadcast(fx, m, 0);
  }
  apply(fx);
  return id;
}

std::expected<std::uint64_t, Error> SessionCore::declare_liveliness_subscriber(std::string key,
                                                                               rt::mpsc::Sender<Sample> tx, bool history) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(m_);
  if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
  // Existing tokens are handed over under the lock that also registers the subscriber, so none can
  // appear or vanish unnoticed between the two.
  if (history) {
    for (auto& [id, k] : tokens_)
      if (intersects(key, k)) (void)tx.try_send(Sample{k, {}, SampleKind::Put, zid_text(zid_)});
    remote_index_[static_cast<int>(Table::Tokens)].visit(key, [&](const EntityKey& e) {
      (void)tx.try_send(Sample{remote_tokens_.at(e).key, {}, SampleKind::Put, zid_text(e.first)});
      return true;
    });
  }
  // Nothing is announced to the faces: a liveliness subscriber is served from this session's own
  // token tables.
  auto id = next_id();
  liveliness_subs_.emplace(id, LocalSub{std::move(key), std::move(tx), {}});
  return id;
}

std::expected<std::uint64_t, Error> SessionCore::declare_queryable(std::string key, std::function<void(Query)> cb) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  Effects fx;
  std::uint64_t id;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    id = next_id();
    Message m = own_message(Message::Type::DeclareQueryable, id, key);
    // The function is shared with the calls already queued, so it outlives the entry if the
    // queryable is undeclared meanwhile.
    queryables_.emplace(id, LocalQueryable{std::move(key), {std::make_shared<std::function<void(Query)>>(std::move(cb))}});
    broadcast(fx, m, 0);
  }
  apply(fx);
  return id;
}

std::expected<std::uint64_t, Error> SessionCore::declare_token(std::string key) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  Effects fx;
  std::uint64_t id;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    id = next_id();
    Message m = own_message(Message::Type::DeclareToken, id, key);
    // This session's own liveliness subscribers see its tokens as well, under its own zid.
    token_event(fx, key, SampleKind::Put, zid_);
    tokens_.emplace(id, key);
    broadcast(fx, m, 0);
  }
  apply(fx);
  // Called without the lock and after the declaration went out; undeclare keeps the opposite
  // order.
  own_token_changed(*this, key, true);
  return id;
}

std::expected<std::uint64_t, Error> SessionCore::declare_publisher(std::string key) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(m_);
  if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
  auto id = next_id();
  Pub p;
  // Counted and indexed under one lock, so no subscriber can come or go in between and leave the
  // count wrong. Publishers are not announced to the faces.
  p.matches = count_subscribers(key);
  p.matching = p.matches != 0;
  pub_index_.insert(key, id);
  p.key = std::move(key);
  pubs_.emplace(id, std::move(p));
  return id;
}

std::expected<std::uint64_t, Error> SessionCore::declare_matching_listener(std::uint64_t publisher,
                                                                           std::function<void(bool)> cb) {
  std::lock_guard lock(m_);
  auto it = pubs_.find(publisher);
  if (closed_ || it == pubs_.end()) return std::unexpected(Error::of(Error::Kind::SessionClosed));
  auto id = next_id();
  it->second.listeners.emplace(id, Callback<std::function<void(bool)>>{std::make_shared<std::function<void(bool)>>(std::move(cb))});
  // Lets undeclare find the listener from its id alone, without searching all publishers.
  listener_pub_.emplace(id, publisher);
  return id;
}

std::expected<bool, Error> SessionCore::matching_status(std::uint64_t publisher) {
  std::lock_guard lock(m_);
  auto it = pubs_.find(publisher);
  if (closed_ || it == pubs_.end()) return std::unexpected(Error::of(Error::Kind::SessionClosed));
  return it->second.matching;
}

// All kinds draw their ids from next_id, so an id is looked for in one map after another and the
// first match decides. An unknown id, or a closed session, changes nothing.
void SessionCore::undeclare(std::uint64_t id) {
  Effects fx;
  std::optional<std::string> token;  // withdrawn: its directory entry goes too
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    auto withdraw = [&](Message::Type t) {
      Message m = own_message(t, id);
      broadcast(fx, m, 0);
    };
    if (auto sub = subs_.find(id); sub != subs_.end()) {
      // Comes before the erase, because the key is still read from the entry.
      subscriber_changed(fx, sub->second.key, false);
      subs_.erase(sub);
      withdraw(Message::Type::UndeclareSubscriber);
    } else if (auto q = queryables_.find(id); q != queryables_.end()) {
      // Only gathered here and retired in apply, outside the lock, since a running callback holds
      // its slot's mutex and may itself call into this core.
      fx.retired.push_back(q->second.cb.slot);
      queryables_.erase(q);
      withdraw(Message::Type::UndeclareQueryable);
    } else if (auto t = tokens_.find(id); t != tokens_.end()) {
      auto key = std::move(t->second);
      tokens_.erase(t);
      withdraw(Message::Type::UndeclareToken);
      token_event(fx, key, SampleKind::Delete, zid_);
      token = std::move(key);
    } else if (liveliness_subs_.erase(id) != 0) {
    } else if (auto p = pubs_.find(id); p != pubs_.end()) {
      // A publisher takes its listeners along. Their own handles may undeclare later and then find
      // nothing.
      for (auto& [lid, cb] : p->second.listeners) {
        listener_pub_.erase(lid);
        fx.retired.push_back(cb.slot);
      }
      pub_index_.erase(p->second.key, id);
      pubs_.erase(p);
    } else if (auto l = listener_pub_.find(id); l != listener_pub_.end()) {
      // at() holds, because a publisher's removal also clears its listeners from listener_pub_.
      auto& listeners = pubs_.at(l->second).listeners;
      fx.retired.push_back(listeners.at(id).slot);
      listeners.erase(id);
      listener_pub_.erase(l);
    }
  }
  // Its entry goes first: a session that looks for the device's holder once the token is gone finds none.
  if (token) own_token_changed(*this, *token, false);
  apply(fx);
}

// Needs m_ held and a payload set in the message. Each subscriber gets a copy, as the same message
// still goes to the faces.
void SessionCore::deliver_own_put(const std::vector<std::uint64_t>& subs, const Message& m) {
  for (auto id : subs)
    if (auto it = subs_.find(id); it != subs_.end()) it->second.deliver(Sample{m.key, *m.payload, SampleKind::Put, {}});
}

std::expected<void, Error> SessionCore::put(const std::string& key, Bytes payload) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  std::vector<std::shared_ptr<Face>> faces;
  Message m = own_message(Message::Type::Put, 0, key);
  m.payload = std::move(payload);
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    // Numbered under the lock, while the sending happens outside it, so two threads may send 8
    // before 7. The receiver's SeenWindow copes: 7 is below the highest, but its bit is not set,
    // and it passes as new.
    m.id = ++put_seq_;
    // Our own subscribers first, then every face that leads to a matching one.
    std::vector<std::uint64_t> subs;
    own_subscribers(key, subs);
    deliver_own_put(subs, m);
    for (auto f : faces_towards(Table::Subscribers, key, 0)) faces.push_back(faces_.at(f));
  }
  for (auto& f : faces) f->send(m);
  return {};
}

std::expected<void, Error> SessionCore::publish(std::uint64_t publisher, Bytes payload) {
  std::vector<std::shared_ptr<Face>> faces;
  Message m = own_message(Message::Type::Put, 0);
  m.payload = std::move(payload);
  {
    std::lock_guard lock(m_);
    auto it = pubs_.find(publisher);
    if (closed_ || it == pubs_.end()) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    Pub& p = it->second;
    // The publisher keeps its own route and works it out again only after some subscriber has
    // moved, so a steady stream of puts needs no matching of keys.
    if (p.route_generation != subs_generation_) {
      p.route_generation = subs_generation_;
      own_subscribers(p.key, p.route_subs);
      p.route_faces.clear();
      for (auto f : faces_towards(Table::Subscribers, p.key, 0)) p.route_faces.push_back(faces_.at(f));
    }
    m.id = ++put_seq_;
    m.key = p.key;
    deliver_own_put(p.route_subs, m);
    // Copied, because another thread may refill the route while this one sends without the lock.
    faces = p.route_faces;
  }
  for (auto& f : faces) f->send(m);
  return {};
}

std::expected<rt::mpsc::Receiver<Reply>, Error> SessionCore::get(const Selector& s, std::optional<Bytes> payload,
                                                                 std::chrono::milliseconds timeout) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<Reply>();
  Effects fx;
  {
    std::lock_guard lock(m_);
    if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
    auto qid = next_id();
    Message m = own_message(Message::Type::Query, qid, s.key_expr);
    m.parameters = s.parameters;
    m.payload = std::move(payload);
    seen_queries_.seen(zid_, qid);  // a router must not bring it back to us
    Pending p;
    p.key = s.key_expr;
    // Someone may answer, so the sender is kept with the query and a deadline is set. Entering it
    // in pending_ under this lock puts it there before apply lets the first answer happen.
    if (fan_out(fx, qid, p, 0, m)) {
      p.sink.emplace(std::move(tx));
      p.deadline = deadline_in(timeout);
      deadlines_.emplace(*p.deadline, qid);
      // Wakes the task only for a deadline earlier than the one it sleeps towards. If that is 10 s
      // away, a get due in 4 s wakes it, and one due in 7 s after that does not.
      if (*p.deadline < expiry_armed_ && expiry_wake_) {
        expiry_armed_ = *p.deadline;
        (void)expiry_wake_->try_send(0);
      }
      pending_.emplace(qid, std::move(p));
    }
    // else: tx goes out of scope, so the channel ends at once.
  }
  apply(fx);
  // A structured binding is not moved from implicitly on return, so the move is written out.
  return std::move(rx);
}

// Sends no query. All answers are in the channel when this returns, and since the sender ends with
// the function, the reader sees the channel end after the last one.
std::expected<rt::mpsc::Receiver<Reply>, Error> SessionCore::liveliness_get(const std::string& key) {
  if (auto ok = validate_key_expr(key); !ok) return std::unexpected(ok.error());
  auto [tx, rx] = rt::mpsc::unbounded_channel<Reply>();
  std::lock_guard lock(m_);
  if (closed_) return std::unexpected(Error::of(Error::Kind::SessionClosed));
  // Every token this session can reach is in its tables: links exchange their declarations first.
  for (auto& [id, k] : tokens_)
    if (intersects(key, k)) (void)tx.try_send(Reply{Sample{k, {}, SampleKind::Put, zid_text(zid_)}});
  remote_index_[static_cast<int>(Table::Tokens)].visit(key, [&](const EntityKey& e) {
    (void)tx.try_send(Reply{Sample{remote_tokens_.at(e).key, {}, SampleKind::Put, zid_text(e.first)}});
    return true;
  });
  return std::move(rx);
}

}  // namespace zarn::client::zenoh::detail
