#pragma once
// The state and routing of one session. Every entry point takes the session's lock only to change
// its tables and collects what must happen next (messages to faces, callbacks); that runs after the
// lock is released, so a session never holds its lock while another session runs.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callback_queue.hpp"
#include "key_index.hpp"
#include "message.hpp"
#include "recent_ids.hpp"
#include "zarn/client/zenoh/key_expr.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::detail {

// The runtime of the layer's timers, callbacks and links.
const rt::RuntimeHandle& layer_runtime();

// Hands the heap's free pages back to the system. The allocator keeps what a flood of declarations
// or connections freed for reuse, so without this a process would stay at its flood's size.
void return_free_memory();

struct QueryState {
  std::weak_ptr<SessionCore> core;
  std::uint64_t qid = 0;
  std::string key;
  std::string parameters;
  std::optional<Bytes> payload;
  ~QueryState();
};

// A callback and whether it may still run: once its declaration is withdrawn, undeclare waits for a
// call in progress and no later call runs, so a caller may free what the callback uses.
struct CallbackSlot {
  std::recursive_mutex m;
  bool alive = true;
  void retire() {
    std::lock_guard lock(m);
    alive = false;
  }
};

template <class F>
struct Callback {
  std::shared_ptr<F> f;
  std::shared_ptr<CallbackSlot> slot = std::make_shared<CallbackSlot>();
};

// What a face is told of a session's declarations: everything when it is new, or what an interest
// asked for (the answers carry the interest's id).
struct SyncFilter {
  std::optional<std::uint32_t> interest;
  bool subscribers = true, queryables = true, tokens = true;
  std::optional<std::string> key;  // only declarations intersecting it
};

// Writes to a device that only this session's process may make (Session::keep_single_writer).
struct SingleWriter {
  std::string prefix;
  std::string device_token;
  Bytes refusal;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  explicit SessionCore(SessionSettings settings);
  ~SessionCore();
  void start();  // the callback and expiry tasks

  const Zid& zid() const { return zid_; }
  const SessionSettings& settings() const { return settings_; }
  bool closed() const;
  void close();

  // Links.
  std::uint64_t new_face_id();
  // With an id of new_face_id. accepted: the other end linked to us (it attaches to what this session holds).
  void add_face(std::uint64_t id, std::shared_ptr<Face> f, bool accepted = false);
  void sync_to(std::uint64_t face, const SyncFilter& what = {});  // sends this session's declarations over a face
  std::size_t remove_face(std::uint64_t face);  // the link ended; gives how many declarations it had taught us
  // From a link reader, place Here lets the callbacks the message starts run on the calling thread.
  void handle(std::uint64_t face, const Message& m, CallbackPlace place = CallbackPlace::Task);
  // The same for a message the caller is done with: a put's key and payload move into a subscriber's sample
  // rather than being copied (a stream's every sample comes this way).
  void handle(std::uint64_t face, Message&& m, CallbackPlace place = CallbackPlace::Task);
  std::vector<std::string> peer_zids() const;
  std::string peer_address(std::string_view zid) const;
  bool linked_with(const Zid& z) const;
  void close_links_with(const std::vector<Zid>& zids);  // ends the links with these sessions
  void add_locator(std::string l);
  void remove_locator(const std::string& l);
  // The one hold of the fixed listen endpoints that every holder shares: made by make when there is none.
  std::shared_ptr<void> fixed_listen_hold(const std::function<std::shared_ptr<void>()>& make);
  // Run once by close, after the links are told (the link layer's acceptors and files).
  void add_close_hook(std::move_only_function<void()> f);
  std::vector<std::string> locators() const;
  // The link layer's own record of this session (links.cpp): its runtime-directory entries and what it
  // linked with on need. Set once, before the session is handed out.
  struct LinkState;
  void set_link_state(std::shared_ptr<LinkState> s) { link_state_ = std::move(s); }
  const std::shared_ptr<LinkState>& link_state() const { return link_state_; }

  // The API.
  std::expected<std::uint64_t, Error> declare_subscriber(std::string key, rt::mpsc::Sender<Sample> tx,
                                                         std::function<bool(Sample&)> sink = {});
  std::expected<std::uint64_t, Error> declare_liveliness_subscriber(std::string key, rt::mpsc::Sender<Sample> tx,
                                                                    bool history);
  std::expected<std::uint64_t, Error> declare_queryable(std::string key, std::function<void(Query)> cb);
  std::expected<std::uint64_t, Error> declare_token(std::string key);
  std::expected<std::uint64_t, Error> declare_publisher(std::string key);
  std::expected<std::uint64_t, Error> declare_matching_listener(std::uint64_t publisher, std::function<void(bool)> cb);
  std::expected<bool, Error> matching_status(std::uint64_t publisher);
  void undeclare(std::uint64_t id);
  std::expected<void, Error> put(const std::string& key, Bytes payload);
  // A put through a declared publisher: its key was checked when declared, and where its puts go is kept.
  std::expected<void, Error> publish(std::uint64_t publisher, Bytes payload);
  std::expected<rt::mpsc::Receiver<Reply>, Error> get(const Selector& s, std::optional<Bytes> payload,
                                                      std::chrono::milliseconds timeout);
  std::expected<rt::mpsc::Receiver<Reply>, Error> liveliness_get(const std::string& key);

  void keep_single_writer(SingleWriter w);

  // From Query objects and timers.
  std::expected<void, Error> local_reply(const QueryState& q, Reply r);
  void local_final(std::uint64_t qid);
  // Ends the gets whose time is up; gives the next deadline (max when none is pending).
  rt::TimePoint expire_due();

 private:
  struct Effects {
    std::vector<std::pair<std::shared_ptr<Face>, Message>> sends;
    std::vector<std::move_only_function<void()>> calls;
    std::vector<std::shared_ptr<CallbackSlot>> retired;
  };
  void apply(Effects& fx, CallbackPlace place = CallbackPlace::Task);
  // A put of ours: to our own subscribers while the lock is held, and the one message that every face gets
  // (sent after the lock is released, never copied per face).
  void deliver_own_put(const std::vector<std::uint64_t>& subs, const Message& m);

  using EntityKey = std::pair<Zid, std::uint64_t>;
  struct EntityHash {
    std::size_t operator()(const EntityKey& k) const {
      std::uint64_t h;
      std::memcpy(&h, k.first.data(), sizeof h);  // a zid is random
      return static_cast<std::size_t>(h ^ (k.second * 0x9e3779b97f4a7c15ull));
    }
  };
  struct Remote {
    std::string key;
    std::vector<std::uint64_t> faces;  // every face it was learned through, first one used to reach it
  };
  enum class Table : std::uint8_t { Subscribers, Queryables, Tokens };
  using RemoteTable = std::unordered_map<EntityKey, Remote, EntityHash>;
  RemoteTable& table(Table t);
  // Whether the entity is declared here: by this session, or (a router) learned from a face.
  bool declared(Table t, const EntityKey& k);

  struct LocalSub {
    std::string key;
    rt::mpsc::Sender<Sample> tx;
    std::function<bool(Sample&)> sink;  // offered each sample first, until it declines one
    void deliver(Sample s) {
      if (sink) {
        if (sink(s)) return;
        sink = nullptr;  // declined: the receiver takes this one and every later one, in order
      }
      (void)tx.try_send(std::move(s));
    }
  };
  struct LocalQueryable {
    std::string key;
    Callback<std::function<void(Query)>> cb;
  };
  struct Pub {
    std::string key;
    std::size_t matches = 0;  // the subscribers, here and reachable, whose keys intersect it
    bool matching = false;
    std::map<std::uint64_t, Callback<std::function<void(bool)>>> listeners;
    // Where its puts go, matched once and kept until a subscriber comes, goes or moves (a stream's
    // publisher puts a thousand times a second on one key).
    std::uint64_t route_generation = 0;
    std::vector<std::uint64_t> route_subs;
    std::vector<std::shared_ptr<Face>> route_faces;
  };
  struct Pending {
    std::optional<rt::mpsc::Sender<Reply>> sink;  // a get of this session
    std::shared_ptr<Face> up;                     // or a query forwarded for a linked session
    std::uint64_t up_face = 0;
    std::uint64_t up_hop = 0;
    std::string key;
    std::set<std::uint64_t> faces;  // awaiting their final
    std::size_t locals = 0;         // local Query objects alive
    std::optional<rt::TimePoint> deadline;  // a get of this session ends with "Timeout" then
  };

  bool is_router() const { return settings_.mode == WhatAmI::Router; }
  std::uint64_t next_id() { return ++next_id_; }
  // A message of this session: its type, the id it concerns and its key expression.
  Message own_message(Message::Type type, std::uint64_t id, std::string key = {}) const {
    Message m;
    m.type = type;
    m.origin = zid_;
    m.id = id;
    m.key = std::move(key);
    return m;
  }
  void broadcast(Effects& fx, const Message& m, std::uint64_t except);
  std::vector<std::uint64_t> faces_towards(Table t, const std::string& key, std::uint64_t except) const;
  void learn(Effects& fx, Table t, std::uint64_t face, const Message& m);
  void forget(Effects& fx, Table t, std::uint64_t face, const EntityKey& k);
  // A peer passes the places in a device's takeover queue ("zarn/<sn>/@node/<n>" tokens) that one process
  // attached to it declares on to the others attached to it, so that they all see each other's without linking
  // with each other; at most kMaxRelayed, so that a flood on one link does not pass a bound on the others.
  static constexpr std::size_t kMaxRelayed = 1024;
  bool relays(Table t, std::uint64_t face, const std::string& key) const;
  void relay(Effects& fx, const Message& m, std::uint64_t from);
  void token_event(Effects& fx, const std::string& key, SampleKind kind, const Zid& holder);
  // A subscriber came or went: the publishers it intersects count it.
  void subscriber_changed(Effects& fx, const std::string& key, bool added);
  std::size_t count_subscribers(const std::string& key) const;
  // Whether a write from the face under the single-writer prefix must not reach the device.
  bool refused_write(std::uint64_t from, const std::string& key) const;
  bool leads_to_device(std::uint64_t face) const;
  // owned: m itself, when the caller gave it up (its key and payload may be taken), or null.
  void handle_message(std::uint64_t face, const Message& m, Message* owned, CallbackPlace place);
  void route_put(Effects& fx, std::uint64_t from, const Message& m, Message* owned);
  // Where a put of the key from the face goes: matched once per key and kept until a subscriber comes or goes,
  // since a stream's puts all name one key and matching it against every subscriber is most of a put's cost.
  struct PutRoute {
    std::uint64_t generation = 0;
    std::uint64_t from = 0;
    std::string key;
    std::vector<std::uint64_t> subs;   // our own subscribers
    std::vector<std::uint64_t> faces;  // the faces that lead to the others
  };
  const PutRoute& put_route(std::uint64_t from, const std::string& key);
  // Our own subscribers whose keys intersect this one, into out (emptied first).
  void own_subscribers(const std::string& key, std::vector<std::uint64_t>& out) const;
  void subscribers_moved() { ++subs_generation_; }
  void route_query(Effects& fx, std::uint64_t from, const Message& m);
  // Starts the local queryables and the forwards of a query; returns false when none matched.
  bool fan_out(Effects& fx, std::uint64_t qid, Pending& p, std::uint64_t from, const Message& m);
  void deliver_reply(Effects& fx, Pending& p, Reply r);
  void maybe_finish(Effects& fx, std::uint64_t qid);

  const SessionSettings settings_;
  Zid zid_{};
  mutable std::mutex m_;
  bool closed_ = false;
  std::uint64_t next_id_ = 0;
  std::uint64_t next_face_ = 0;
  std::uint64_t put_seq_ = 0;
  std::vector<std::string> locators_;
  std::mutex hold_m_;  // apart from m_: making the hold starts a task that uses the session
  std::weak_ptr<void> fixed_listen_hold_;
  std::vector<std::move_only_function<void()>> close_hooks_;
  std::map<std::uint64_t, std::shared_ptr<Face>> faces_;
  std::set<std::uint64_t> accepted_faces_;
  std::set<EntityKey> relayed_;  // the tokens passed on
  std::shared_ptr<LinkState> link_state_;
  RemoteTable remote_subs_, remote_queryables_, remote_tokens_;
  KeyIndex<EntityKey> remote_index_[3];  // the remote tables by key
  std::map<std::uint64_t, std::set<std::pair<Table, EntityKey>>> face_entries_;  // what each face taught us
  KeyIndex<std::uint64_t> pub_index_;
  std::map<std::uint64_t, LocalSub> subs_;
  std::map<std::uint64_t, LocalSub> liveliness_subs_;
  std::map<std::uint64_t, LocalQueryable> queryables_;
  std::map<std::uint64_t, std::string> tokens_;
  std::map<std::uint64_t, Pub> pubs_;
  std::map<std::uint64_t, std::uint64_t> listener_pub_;  // listener id -> publisher id
  std::map<std::uint64_t, Pending> pending_;
  RecentIds seen_puts_, seen_queries_;
  std::uint64_t subs_generation_ = 1;  // changes whenever a subscriber, ours or remote, comes, goes or moves
  PutRoute put_route_;
  std::optional<SingleWriter> single_writer_;
  std::shared_ptr<CallbackQueue> callbacks_;
  // The pending gets by deadline, and the deadline the expiry task sleeps until: it is woken only
  // when a get must end before that, so a get arms no timer of its own.
  std::set<std::pair<rt::TimePoint, std::uint64_t>> deadlines_;
  rt::TimePoint expiry_armed_ = rt::TimePoint::max();
  std::optional<rt::mpsc::Sender<char>> expiry_wake_;
};

}  // namespace zarn::client::zenoh::detail
