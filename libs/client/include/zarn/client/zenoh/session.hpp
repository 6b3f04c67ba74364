#pragma once
// Sessions of the publish/subscribe layer: publishers, subscribers, queryables and gets, and
// liveliness tokens, between the sessions of this user's processes on this host.
//
//   auto s = Session::open(config).value();
//   auto sub = s.declare_subscriber("zarn/X/**").value();      // samples in arrival order
//   auto pub = s.declare_publisher("zarn/X/rate").value();
//   pub.put(bytes);
//   auto q = s.declare_queryable("zarn/X/**", [](Query q) { q.reply(q.key_expr(), bytes); }).value();
//   auto replies = s.get("zarn/X/@capability?kind=summary", {.timeout = 1500ms}).value();
//   while (auto r = replies.blocking_recv()) ...               // ends after every final reply
//   auto token = s.declare_token("zarn/X/@alive").value();
//
// Every handle undeclares what it declared when it is destroyed. Callbacks (queryables, matching
// listeners) run one at a time and in order, on the layer's own thread: on the link that brought
// the query when nothing else is queued, else on the session's callback task. So a callback must
// not wait for another answer through the layer (a get's replies come in on that same thread): it
// keeps the Query, hands the work on, and answers from any thread; the querier learns it is
// finished when the last Query object goes away.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/zenoh/config.hpp"
#include "zarn/client/zenoh/error.hpp"
#include "zarn/runtime/mpsc.hpp"

namespace zarn::client::zenoh {

using Bytes = std::vector<std::uint8_t>;

namespace detail {
class SessionCore;
struct SessionHandle;
struct QueryState;
}  // namespace detail

enum class SampleKind : std::uint8_t { Put, Delete };

struct Sample {
  std::string key_expr;
  Bytes payload;
  SampleKind kind = SampleKind::Put;
  // Liveliness samples and replies: the zid of the session that holds the token (as `Session::zid` gives it),
  // so that processes can tell apart tokens of one key and agree on an order among them. Empty otherwise.
  std::string source_zid;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct ReplyError {
  Bytes payload;
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

struct Reply {
  std::expected<Sample, ReplyError> result;
};

// A query as a queryable receives it; answerable until dropped.
class Query {
 public:
  explicit Query(std::shared_ptr<detail::QueryState> st) : st_(std::move(st)) {}
  Query(Query&&) noexcept = default;
  Query& operator=(Query&&) noexcept = default;
  ~Query();

  const std::string& key_expr() const;
  const std::string& parameters() const;
  // None when the get carried no payload; an empty payload is a payload.
  const std::optional<Bytes>& payload() const;

  // The key must intersect the query's key expression.
  std::expected<void, Error> reply(std::string_view key, Bytes payload) const;
  std::expected<void, Error> reply_err(Bytes payload) const;

 private:
  std::shared_ptr<detail::QueryState> st_;
};

// Handles of declarations: move-only; destroying one undeclares it.
class Declared {
 public:
  Declared() = default;
  Declared(std::weak_ptr<detail::SessionCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  Declared(Declared&& o) noexcept;
  Declared& operator=(Declared&& o) noexcept;
  ~Declared();
  void undeclare();

 protected:
  std::weak_ptr<detail::SessionCore> core_;
  std::uint64_t id_ = 0;
};

class Subscriber : public Declared {
 public:
  Subscriber(std::weak_ptr<detail::SessionCore> core, std::uint64_t id, rt::mpsc::Receiver<Sample> rx)
      : Declared(std::move(core), id), rx_(std::move(rx)) {}
  // First in, first out; ends when the subscriber or its session goes away.
  const rt::mpsc::Receiver<Sample>& receiver() const { return rx_; }

 private:
  rt::mpsc::Receiver<Sample> rx_;
};

class Queryable : public Declared {
  using Declared::Declared;
};
class LivelinessToken : public Declared {
  using Declared::Declared;
};
class MatchingListener : public Declared {
  using Declared::Declared;
};

struct PublisherOptions {
  bool express = false;  // send each sample at once (this layer never batches)
};

class Publisher : public Declared {
 public:
  Publisher(std::weak_ptr<detail::SessionCore> core, std::uint64_t id, std::string key, PublisherOptions o)
      : Declared(std::move(core), id), key_(std::move(key)), options_(o) {}
  const std::string& key_expr() const { return key_; }
  const PublisherOptions& options() const { return options_; }
  std::expected<void, Error> put(Bytes payload) const;
  // Whether any subscriber, here or in a linked session, matches the publisher's key.
  std::expected<bool, Error> matching_status() const;
  // Called with the new status each time it changes.
  std::expected<MatchingListener, Error> declare_matching_listener(std::function<void(bool)> callback) const;

 private:
  std::string key_;
  PublisherOptions options_;
};

struct GetOptions {
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;  // none: the configured default
  std::optional<Bytes> payload = std::nullopt;
};

struct LivelinessSubscriberOptions {
  bool history = false;  // also report the tokens already present, as puts
};

class Session {
 public:
  // Opens with the calling thread blocked (from a current-thread runtime it fails).
  static std::expected<Session, Error> open(const Config& config);
  // The same as a task: the links are opened on the layer's own runtime.
  static asio::awaitable<std::expected<Session, Error>> open_async(Config config);

  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
  ~Session();

  std::string zid() const;
  WhatAmI mode() const;
  // The endpoints this session listens on, with the ports it was given.
  std::vector<std::string> locators() const;
  // The zids of the sessions this one is linked with.
  std::vector<std::string> peers() const;
  // Where this session's link with the session `zid` reaches it ("<host>:<port>"); empty when there is no such
  // link or it cannot tell (a session of this process).
  std::string peer_address(std::string_view zid) const;
  // The fixed listen endpoints of the user's configuration file (a port other than 0) belong to a process that
  // shares a device, so that the known address leads to it: while a copy of the returned handle lives they are
  // bound, and one that another process holds is tried again every few seconds. A session opened without such a
  // hold never binds them.
  std::shared_ptr<void> hold_fixed_listen() const;
  // Undeclares everything, ends every link and every pending get; later calls fail.
  void close();
  bool is_closed() const;

  std::expected<void, Error> put(std::string_view key, Bytes payload) const;
  std::expected<Publisher, Error> declare_publisher(std::string_view key, PublisherOptions o = {}) const;
  std::expected<Subscriber, Error> declare_subscriber(std::string_view key) const;
  // The same, with a sink that is offered each sample first, on the layer's thread that received it, so that
  // a stream reaches its consumer without a further thread hop. The sink must not wait nor call into the
  // session; returning false leaves that sample, and every later one, to the receiver.
  std::expected<Subscriber, Error> declare_subscriber(std::string_view key, std::function<bool(Sample&)> sink) const;
  std::expected<Queryable, Error> declare_queryable(std::string_view key, std::function<void(Query)> callback) const;
  // Replies arrive on the channel, never merged; it ends at once when no queryable matches, else after
  // every responder's final reply, or at the time-out after one error reply "Timeout".
  std::expected<rt::mpsc::Receiver<Reply>, Error> get(std::string_view selector, GetOptions o = {}) const;

  std::expected<LivelinessToken, Error> declare_token(std::string_view key) const;
  // One reply per token present that matches key; then the channel ends.
  std::expected<rt::mpsc::Receiver<Reply>, Error> liveliness_get(std::string_view key,
                                                                std::optional<std::chrono::milliseconds> timeout = {}) const;
  // Puts when tokens appear, deletes when they go (also when their session dies or loses its link).
  std::expected<Subscriber, Error> declare_liveliness_subscriber(std::string_view key,
                                                                LivelinessSubscriberOptions o = {}) const;

  // A device's router keeps the device to one writer, this session's process: a query with a payload or a put
  // under `prefix` that another session sends through this one is not passed to the device (the session whose
  // token `device_token` this one holds); the query is answered with the error reply `refusal`.
  void keep_single_writer(std::string prefix, std::string device_token, Bytes refusal) const;
  // Why the holder of the device (its key-safe serial) refused this session's last link, as it told us (out of
  // descriptors, too many links at once); none when it did not refuse.
  std::optional<std::string> link_refusal(std::string_view key_safe_sn) const;

  // Internal: the core shared with the handles.
  const std::shared_ptr<detail::SessionCore>& core() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionHandle> h) : handle_(std::move(h)) {}
  static Session adopt(std::shared_ptr<detail::SessionCore> core);
  // The last copy of a session closes it.
  std::shared_ptr<detail::SessionHandle> handle_;
};

}  // namespace zarn::client::zenoh
