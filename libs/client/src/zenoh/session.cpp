/*
 * Turns the public handles into calls on one shared SessionCore. A Session owns the core through a
 * handle that closes it when the last owner goes, while queries, publishers and declarations hold
 * weak references and are checked for a closed core. Declaring, putting and getting first ask the
 * link layer for a link that suits the key, then register or send in the core; the id that comes
 * back is what a handle undeclares later. Opening starts a core, wraps it, and only then opens
 * links, so a failure unwinds through the same closing path.
 */
#include "zarn/client/zenoh/session.hpp"

#include "inproc.hpp"
#include "links.hpp"
#include "session_core.hpp"
#include "zarn/client/zenoh/key_expr.hpp"

namespace zarn::client::zenoh {

namespace detail {
// The closing is tied to this handle and not to the core's own lifetime: a task or a call that
// still holds the core cannot keep the session open once the last handle is gone.
struct SessionHandle {
  std::shared_ptr<SessionCore> core;
  ~SessionHandle() {
    if (!core) return;
    unregister_session(core.get());
    core->close();
  }
};
}  // namespace detail

namespace {
// Gives a core that was destroyed and one that is closed but still held the same error. The
// returned pointer keeps the core alive for the call; it may still close after this check, so the
// core's methods check again under their lock.
std::expected<std::shared_ptr<detail::SessionCore>, Error> live(const std::weak_ptr<detail::SessionCore>& w) {
  auto c = w.lock();
  if (!c || c->closed()) return std::unexpected(Error::of(Error::Kind::SessionClosed));
  return c;
}
}  // namespace

Query::~Query() = default;
const std::string& Query::key_expr() const { return st_->key; }
const std::string& Query::parameters() const { return st_->parameters; }
const std::optional<Bytes>& Query::payload() const { return st_->payload; }

// One call sends one reply and does not end the query: that happens when the last holder of the
// query's state lets go. The key may differ from the query's own, but local_reply refuses one that
// does not intersect it.
std::expected<void, Error> Query::reply(std::string_view key, Bytes payload) const {
  auto c = live(st_->core);
  if (!c) return std::unexpected(c.error());
  if (auto ok = validate_key_expr(key); !ok) return ok;
  return (*c)->local_reply(*st_, Reply{Sample{std::string(key), std::move(payload), SampleKind::Put, {}}});
}

// An error reply carries no key, so there is nothing to validate or to match against the query.
std::expected<void, Error> Query::reply_err(Bytes payload) const {
  auto c = live(st_->core);
  if (!c) return std::unexpected(c.error());
  return (*c)->local_reply(*st_, Reply{std::unexpected(ReplyError{std::move(payload)})});
}

// The source is left with id 0, so its destructor withdraws nothing and the declaration has one
// owner.
Declared::Declared(Declared&& o) noexcept : core_(std::move(o.core_)), id_(std::exchange(o.id_, 0)) {}
// What this object held is withdrawn first, or it would stay declared with no handle left to end
// it. The self-check keeps a move onto itself from withdrawing its own declaration.
Declared& Declared::operator=(Declared&& o) noexcept {
  if (this != &o) {
    undeclare();
    core_ = std::move(o.core_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
Declared::~Declared() { undeclare(); }
// Id 0 means nothing is held, which makes a second call harmless. A core that is already gone took
// its tables with it, so only the id is cleared.
void Declared::undeclare() {
  if (id_ == 0) return;
  if (auto c = core_.lock()) c->undeclare(id_);
  id_ = 0;
}

std::expected<void, Error> Publisher::put(Bytes payload) const {
  auto c = live(core_);
  if (!c) return std::unexpected(c.error());
  return (*c)->publish(id_, std::move(payload));
}

std::expected<bool, Error> Publisher::matching_status() const {
  auto c = live(core_);
  if (!c) return std::unexpected(c.error());
  return (*c)->matching_status(id_);
}

// The callback hears of later changes only; the state at the time of declaring has to be asked for
// with matching_status.
std::expected<MatchingListener, Error> Publisher::declare_matching_listener(std::function<void(bool)> callback) const {
  auto c = live(core_);
  if (!c) return std::unexpected(c.error());
  auto id = (*c)->declare_matching_listener(id_, std::move(callback));
  if (!id) return std::unexpected(id.error());
  return MatchingListener(core_, *id);
}

Session::~Session() = default;

const std::shared_ptr<detail::SessionCore>& Session::core() const { return handle_->core; }

std::string Session::zid() const { return detail::zid_text(core()->zid()); }
WhatAmI Session::mode() const { return core()->settings().mode; }
std::vector<std::string> Session::locators() const { return core()->locators(); }
std::shared_ptr<void> Session::hold_fixed_listen() const { return detail::hold_fixed_listen(core()); }
std::vector<std::string> Session::peers() const { return core()->peer_zids(); }
std::string Session::peer_address(std::string_view zid) const { return core()->peer_address(zid); }
// Ends the session for every holder of this core, not just this object. The handle's destructor
// repeats both steps later, and the core's close returns at once the second time.
void Session::close() {
  detail::unregister_session(core().get());
  core()->close();
}
bool Session::is_closed() const { return core()->closed(); }
std::optional<std::string> Session::link_refusal(std::string_view key_safe_sn) const {
  return detail::link_refusal(*core(), key_safe_sn);
}
void Session::keep_single_writer(std::string prefix, std::string device_token, Bytes refusal) const {
  core()->keep_single_writer({std::move(prefix), std::move(device_token), std::move(refusal)});
}

// The link comes first because the core sends a put only to faces already known to lead to a
// matching subscriber, and keeps nothing for one that appears later.
std::expected<void, Error> Session::put(std::string_view key, Bytes payload) const {
  detail::link_for(core(), key, detail::KeyUse::Publish);
  return core()->put(std::string(key), std::move(payload));
}

std::expected<Publisher, Error> Session::declare_publisher(std::string_view key, PublisherOptions o) const {
  detail::link_for(core(), key, detail::KeyUse::Publish);
  auto id = core()->declare_publisher(std::string(key));
  if (!id) return std::unexpected(id.error());
  return Publisher(core(), *id, std::string(key), o);
}

// The core keeps the sending end and the Subscriber the receiving end, so undeclaring drops the
// sender and ends the channel.
std::expected<Subscriber, Error> Session::declare_subscriber(std::string_view key) const {
  detail::link_for(core(), key, detail::KeyUse::Interest);
  auto [tx, rx] = rt::mpsc::unbounded_channel<Sample>();
  auto id = core()->declare_subscriber(std::string(key), std::move(tx));
  if (!id) return std::unexpected(id.error());
  return Subscriber(core(), *id, std::move(rx));
}

std::expected<Subscriber, Error> Session::declare_subscriber(std::string_view key,
                                                             std::function<bool(Sample&)> sink) const {
  detail::link_for(core(), key, detail::KeyUse::Interest);
  auto [tx, rx] = rt::mpsc::unbounded_channel<Sample>();
  auto id = core()->declare_subscriber(std::string(key), std::move(tx), std::move(sink));
  if (!id) return std::unexpected(id.error());
  return Subscriber(core(), *id, std::move(rx));
}

std::expected<Queryable, Error> Session::declare_queryable(std::string_view key, std::function<void(Query)> callback) const {
  detail::link_for(core(), key, detail::KeyUse::Offer);
  auto id = core()->declare_queryable(std::string(key), std::move(callback));
  if (!id) return std::unexpected(id.error());
  return Queryable(core(), *id);
}

// The selector is split first because the link is chosen by its key expression alone, without the
// parameters. Only an absent timeout takes the configured one: an explicit zero stays zero.
std::expected<rt::mpsc::Receiver<Reply>, Error> Session::get(std::string_view selector, GetOptions o) const {
  auto s = parse_selector(selector);
  if (!s) return std::unexpected(s.error());
  detail::link_for(core(), s->key_expr, detail::KeyUse::Query);
  auto timeout = o.timeout.value_or(std::chrono::milliseconds(core()->settings().query_timeout_ms));
  return core()->get(*s, std::move(o.payload), timeout);
}

std::expected<LivelinessToken, Error> Session::declare_token(std::string_view key) const {
  detail::link_for(core(), key, detail::KeyUse::Offer);
  auto id = core()->declare_token(std::string(key));
  if (!id) return std::unexpected(id.error());
  return LivelinessToken(core(), *id);
}

std::expected<rt::mpsc::Receiver<Reply>, Error> Session::liveliness_get(std::string_view key,
                                                                       std::optional<std::chrono::milliseconds>) const {
  // The result is kept for let_go, which must come after the tables are read: a face that goes
  // takes the tokens it taught out of them.
  const auto fresh = detail::link_for(core(), key, detail::KeyUse::Query);
  auto replies = core()->liveliness_get(std::string(key));  // answered from the tables at once
  detail::let_go(core(), fresh);
  return replies;
}

// With history set, the tokens already known are in the channel before this returns, ahead of any
// later change.
std::expected<Subscriber, Error> Session::declare_liveliness_subscriber(std::string_view key,
                                                                       LivelinessSubscriberOptions o) const {
  detail::link_for(core(), key, detail::KeyUse::Interest);
  auto [tx, rx] = rt::mpsc::unbounded_channel<Sample>();
  auto id = core()->declare_liveliness_subscriber(std::string(key), std::move(tx), o.history);
  if (!id) return std::unexpected(id.error());
  return Subscriber(core(), *id, std::move(rx));
}

namespace {

// The core must be owned by a shared_ptr before start(), which hands a weak reference to itself to
// the expiry task.
std::shared_ptr<detail::SessionCore> start_core(const Config& config) {
  auto core = std::make_shared<detail::SessionCore>(config.settings());
  core->start();
  if (core->settings().scouting) detail::join_process_sessions(core);
  return core;
}

}  // namespace

Session Session::adopt(std::shared_ptr<detail::SessionCore> core) {
  auto handle = std::make_shared<detail::SessionHandle>();
  handle->core = std::move(core);
  return Session(std::move(handle));
}

// The handle made by adopt has to exist before the links are opened: on the error path its
// destructor unregisters and closes the started core.
std::expected<Session, Error> Session::open(const Config& config) {
  auto core = start_core(config);
  auto s = adopt(core);  // closes the session again when the links cannot be opened
  if (auto ok = detail::open_links(core); !ok) return std::unexpected(ok.error());
  return s;
}

// The configuration is taken by value, since the coroutine may still run after the caller's own
// object is gone.
asio::awaitable<std::expected<Session, Error>> Session::open_async(Config config) {
  auto core = start_core(config);
  auto s = adopt(core);
  if (auto ok = co_await detail::open_links_async(core); !ok) co_return std::unexpected(ok.error());
  co_return s;
}

}  // namespace zarn::client::zenoh
