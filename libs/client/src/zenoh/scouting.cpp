/*
 * Finds sessions on other hosts by UDP multicast and lets them find this one.
 * start_multicast_scouting checks the settings, opens the sockets and, where answering is enabled,
 * spawns the coroutine that replies to SCOUTs with HELLOs. It then awaits a first scouting round
 * itself and leaves later rounds to a spawned coroutine. The coroutines share one Shared object,
 * whose weak reference to the session they lock again after waiting, and close hooks abort the
 * spawned ones.
 */
#include "scouting.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include "inproc.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::detail {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
constexpr std::string_view kScoutingTarget = "zarn_client::zenoh::session";
// How long an opening session waits for HELLOs before it counts as open; later rounds follow at growing
// intervals, up to the longest.
constexpr auto kFirstRoundWait = 500ms;
constexpr auto kFirstInterval = 1s;
constexpr auto kLongestInterval = 8s;
// A UDP length field has 16 bits, so no datagram is cut off by a buffer of this size.
constexpr std::size_t kMaxDatagram = 65535;

std::uint8_t what_bit(WhatAmI w) {
  switch (w) {
    case WhatAmI::Router: return proto::scout_what::kRouter;
    case WhatAmI::Peer: return proto::scout_what::kPeer;
    case WhatAmI::Client: return proto::scout_what::kClient;
  }
  return 0;
}

// The port comes from the text as well; a host name or an IPv6 address yields nothing, as
// make_address_v4 takes only dotted IPv4.
std::optional<udp::endpoint> parse_group(const std::string& text) {
  auto e = parse_endpoint("udp/" + text);
  if (!e) return std::nullopt;
  asio::error_code ec;
  auto a = asio::ip::make_address_v4(e->host, ec);
  if (ec || !a.is_multicast()) return std::nullopt;
  return udp::endpoint(a, e->port);
}

proto::Zid wire_zid(const Zid& z) { return proto::Zid::of(proto::View(z.data(), z.size())); }
// A shorter wire id is filled up with zeros and a longer one cut, so ids can be compared at full
// width.
Zid layer_zid(const proto::Zid& z) {
  Zid out{};
  std::copy_n(z.bytes.begin(), std::min<std::size_t>(z.size, out.size()), out.begin());
  return out;
}

std::vector<std::uint8_t> encoded(const proto::ScoutingMessage& m) {
  proto::Buffer b;
  proto::Writer w(b);
  proto::encode(w, m);
  return b;
}

std::optional<proto::ScoutingMessage> decoded(const std::uint8_t* p, std::size_t n) {
  proto::Reader r(proto::View(p, n), "SCOUTING");
  auto m = proto::decode_scouting(r);
  // A message counts only if the reader met no fault while decoding it.
  if (!r.ok()) return std::nullopt;
  return m;
}

// What the answering and scouting coroutines have in common. It is filled in before the first of
// them starts and only read afterwards. The session is held weakly, so that a waiting coroutine
// does not keep it alive.
struct Shared {
  std::weak_ptr<SessionCore> core;
  udp::endpoint group;
  std::vector<asio::ip::address_v4> interfaces;
  ConnectFn connect;
};

// Answers every SCOUT that asks for this session's mode, from a socket of its own.
asio::awaitable<void> answer(std::shared_ptr<Shared> sh, std::shared_ptr<udp::socket> rx, std::shared_ptr<udp::socket> reply) {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await rx->async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    // These two errors mean the socket is finished; any other concerns a single receive, and the
    // loop goes on.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    // Locked only after the wait and released at the end of each pass, so the session can go away
    // while the loop is idle.
    auto core = sh->core.lock();
    if (!core || core->closed()) co_return;
    auto m = decoded(buf.data(), n);
    auto* scout = m ? std::get_if<proto::Scout>(&*m) : nullptr;
    // Multicast loopback also delivers this session's own SCOUTs, which are recognised by their id
    // and left unanswered.
    if (scout == nullptr || (scout->zid && layer_zid(*scout->zid) == core->zid())) continue;
    if ((scout->what & what_bit(core->settings().mode)) == 0) continue;
    std::vector<std::string> texts;
    for (const auto& a : sh->interfaces) texts.push_back(a.to_string());
    auto locators = hello_locators(core->locators(), texts);
    proto::Hello hello;
    // This cast and the reverse one in scout_round need both WhatAmI enums to keep equal values
    // for the same mode.
    hello.whatami = static_cast<proto::WhatAmI>(core->settings().mode);
    hello.zid = wire_zid(core->zid());
    for (const auto& l : locators) hello.locators.push_back(l);
    auto bytes = encoded(hello);
    // Sent straight to the asker's address and port, not to the group, so the HELLO arrives on the
    // socket that sent the SCOUT.
    auto [sec, sent] = co_await reply->async_send_to(asio::buffer(bytes), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (sec) rt::log::debug(kScoutingTarget, "HELLO to {} not sent: {}", from.address().to_string(), sec.message());
  }
}

// One SCOUT on each interface, then the HELLOs that come in until the deadline, each one's session linked
// with when autoconnect names its mode and it is not linked yet.
asio::awaitable<void> scout_round(std::shared_ptr<Shared> sh, udp::socket& tx, rt::TimePoint until) {
  std::uint8_t what = 0;
  {
    // The strong reference lives only in this block, so that the wait for HELLOs below does not
    // prolong the session's life.
    auto core = sh->core.lock();
    if (!core || core->closed()) co_return;
    for (auto m : core->settings().multicast.autoconnect) what |= what_bit(m);
    if (what == 0) co_return;
    proto::Scout scout;
    scout.what = what;
    scout.zid = wire_zid(core->zid());
    auto bytes = encoded(scout);
    for (const auto& i : sh->interfaces) {
      asio::error_code ec;
      // The outgoing interface is a setting of the socket, so it is changed before each send. A
      // failure is logged and the remaining interfaces still get their SCOUT.
      tx.set_option(asio::ip::multicast::outbound_interface(i), ec);
      if (!ec) tx.send_to(asio::buffer(bytes), sh->group, 0, ec);
      if (ec) rt::log::debug(kScoutingTarget, "SCOUT on {} not sent: {}", i.to_string(), ec.message());
    }
  }
  std::vector<std::uint8_t> buf(kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    // The lambda takes its state as parameters: captures would live in the lambda object and not
    // in the coroutine's frame. The references stay valid because this frame awaits the result.
    auto r = co_await rt::with_deadline(until, [](udp::socket& s, std::vector<std::uint8_t>& b, udp::endpoint& f)
                                                   -> asio::awaitable<std::pair<asio::error_code, std::size_t>> {
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(b), f, asio::experimental::as_tuple(asio::use_awaitable));
      co_return std::pair{ec, n};
    }(tx, buf, from));
    if (!r) co_return;
    auto [ec, n] = *r;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    auto m = decoded(buf.data(), n);
    auto* hello = m ? std::get_if<proto::Hello>(&*m) : nullptr;
    auto core = sh->core.lock();
    if (!core || core->closed()) co_return;
    if (hello == nullptr) continue;
    const Zid zid = layer_zid(hello->zid);
    // Passes over this session itself, sessions already linked, which may answer again in every
    // round, and those that live in this process.
    if (zid == core->zid() || core->linked_with(zid) || find_process_session(zid)) continue;
    const auto& wanted = core->settings().multicast.autoconnect;
    if (std::ranges::find(wanted, static_cast<WhatAmI>(hello->whatami)) == wanted.end()) continue;
    const auto source = from.address().to_string();
    // A HELLO can name one locator per interface of its host. They are tried in order until one
    // links, and a failed one only leads to the next.
    for (auto locator : hello->locators) {
      auto at = reachable_locator(locator, source);
      if (!at) continue;
      auto linked = co_await sh->connect(core, *at);
      if (linked) break;
      rt::log::debug(kScoutingTarget, "scouted session not reached at {}: {}", at->text(), linked.error().to_string());
    }
  }
}

// The interval sets how long a round may listen and doubles from one to the next: 1, 2, 4, 8 and
// then 8 seconds throughout.
asio::awaitable<void> later_rounds(std::shared_ptr<Shared> sh, std::shared_ptr<udp::socket> tx) {
  auto interval = std::chrono::duration_cast<rt::Duration>(kFirstInterval);
  for (;;) {
    co_await scout_round(sh, *tx, rt::deadline_after(interval));
    auto core = sh->core.lock();
    if (!core || core->closed()) co_return;
    interval = std::min(interval * 2, std::chrono::duration_cast<rt::Duration>(kLongestInterval));
  }
}

// Ties a spawned coroutine to the session by aborting it from a close hook, so that it need not
// wait for another datagram to notice the close.
template <class Handle>
void stop_on_close(const std::shared_ptr<SessionCore>& core, Handle h) {
  core->add_close_hook([h = std::move(h)] { h.abort(); });
}

}  // namespace

// Items are trimmed of spaces and empty ones skipped, so "eth0, ,eth1" gives two names. Duplicates
// are kept.
std::vector<std::string> scouting_interfaces(const std::string& setting) {
  if (setting == "auto") return local_ipv4_addresses();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= setting.size()) {
    auto comma = setting.find(',', start);
    auto item = setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? setting.size() + 1 : comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) continue;
    in_addr a{};
    // A literal address is taken as it stands, without checking that an interface carries it; only
    // other items are looked up by name.
    if (inet_pton(AF_INET, item.c_str(), &a) == 1) {
      out.push_back(item);
      continue;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) continue;
    // The system lists one entry per address, so an interface with two IPv4 addresses adds both.
    for (auto* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || item != i->ifa_name) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      out.emplace_back(text);
    }
    freeifaddrs(list);
  }
  return out;
}

// A listener on the unspecified IPv4 host yields one locator per interface with the port kept, so
// two interfaces give two; without interfaces it yields none. Texts that do not parse and
// listeners on "::" are left out.
std::vector<std::string> hello_locators(const std::vector<std::string>& listening, const std::vector<std::string>& interfaces) {
  std::vector<std::string> out;
  for (const auto& l : listening) {
    auto e = parse_endpoint(l);
    if (!e || e->protocol != Endpoint::Protocol::Tcp || e->host == "::") continue;
    if (e->host != "0.0.0.0") {
      out.push_back(e->text());
      continue;
    }
    for (const auto& i : interfaces) {
      Endpoint at = *e;
      at.host = i;
      out.push_back(at.text());
    }
  }
  return out;
}

std::optional<Endpoint> reachable_locator(std::string_view locator, const std::string& source) {
  auto e = parse_endpoint(locator);
  if (!e || e->protocol != Endpoint::Protocol::Tcp) return std::nullopt;
  Endpoint probe;
  probe.host = source;
  // A loopback source means the sender runs on this host, and only then does a loopback locator
  // lead to it.
  const bool from_here = probe.is_loopback();
  if (e->host == "0.0.0.0" || e->host == "::") {
    // An unspecified host says nothing about where to connect, but the datagram's source is an
    // address the sender really used.
    e->host = source;
  } else if (e->is_loopback() && !from_here) {
    return std::nullopt;  // the loopback of the host that sent it, not ours
  }
  return *e;
}

asio::awaitable<void> start_multicast_scouting(std::shared_ptr<SessionCore> core, ConnectFn connect) {
  const auto& m = core->settings().multicast;
  // Logs why scouting is off; each caller then returns normally, so opening the session goes on.
  auto off = [&](std::string why) {
    rt::log::warn(kScoutingTarget, "multicast scouting on {} is off: {}", m.group, why);
  };
  auto group = parse_group(m.group);
  if (!group) {
    off("zarn scouts on IPv4 multicast groups only");
    co_return;
  }
  auto sh = std::make_shared<Shared>();
  sh->core = core;
  sh->group = *group;
  sh->connect = std::move(connect);
  for (const auto& t : scouting_interfaces(m.interface)) {
    asio::error_code ec;
    auto a = asio::ip::make_address_v4(t, ec);
    if (!ec) sh->interfaces.push_back(a);
  }
  if (sh->interfaces.empty()) {
    off(fmt::format("no IPv4 interface matches \"{}\"", m.interface));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto tx = std::make_shared<udp::socket>(ex);
  // The socket calls in this block throw on failure, and the handler turns that into the same
  // warning as a bad setting.
  try {
    tx->open(udp::v4());
    tx->bind(udp::endpoint(asio::ip::address_v4::any(), 0));
    // One hop keeps the SCOUTs on the local network, as routers do not forward them.
    tx->set_option(asio::ip::multicast::hops(1));
    // Without loopback, other sessions on this same host would not hear the SCOUTs.
    tx->set_option(asio::ip::multicast::enable_loopback(true));
    if (m.answer) {
      auto rx = std::make_shared<udp::socket>(ex);
      rx->open(udp::v4());
      // Every session of this host answers on the one port.
      rx->set_option(asio::socket_base::reuse_address(true));
      // The address must be marked as reusable before this bind, or a second session on the host
      // would fail here.
      rx->bind(*group);
      // Membership is per interface; a SCOUT arriving on one that has not joined may not be
      // delivered.
      for (const auto& i : sh->interfaces) rx->set_option(asio::ip::multicast::join_group(group->address().to_v4(), i));
      auto reply = std::make_shared<udp::socket>(ex);
      reply->open(udp::v4());
      reply->bind(udp::endpoint(asio::ip::address_v4::any(), 0));
      stop_on_close(core, rt::spawn(layer_runtime(), answer(sh, rx, reply)));
    }
  } catch (const std::system_error& err) {
    off(err.code().message());
    co_return;
  }
  // Awaited here rather than spawned, so that sessions answering within the first wait are linked
  // before the caller continues.
  co_await scout_round(sh, *tx, rt::deadline_after(std::chrono::duration_cast<rt::Duration>(kFirstRoundWait)));
  // The session may have closed during the first round, in which case no further rounds are
  // started.
  if (!core->closed()) stop_on_close(core, rt::spawn(layer_runtime(), later_rounds(sh, tx)));
}

}  // namespace zarn::client::zenoh::detail
