#include "links.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

#include "inproc.hpp"
#include "scouting.hpp"
#include "zarn/client/zenoh/proto/batch.hpp"
#include "zarn/client/zenoh/proto/codec.hpp"
#include "zenoh_face.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/task_set.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::detail {

struct SessionCore::LinkState {
  std::string dir;        // the runtime directory
  std::string own_entry;  // the name of this session's socket in it
  std::mutex m;
  std::map<std::string, int> entries;          // this session's token entries, each with its count of tokens
  std::map<std::string, std::string> refused;  // by serial: why its holder refused our last link
  std::map<std::string, int> held_back;        // queue entries not written: the device is (or was) held here
  std::set<std::string> left;                  // devices this session held and let go
  std::map<std::string, std::pair<Zid, std::string>> holder_of;  // by serial: the holder linked with, its entry
  std::set<std::string, std::less<>> published;  // devices on whose keys this session's samples reach their subscribers
  bool linked_all = false;                     // an offer on a key outside the devices linked with everyone once

  void remove_all() {
    std::lock_guard lock(m);
    for (auto& [name, n] : entries) ::unlink((dir + "/" + name).c_str());
    entries.clear();
  }
};

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLinksTarget = "zarn_client::zenoh::session";
// How long a close waits for its listeners to end: a bound, should the layer's thread be stuck.
constexpr auto kListenerCloseWait = 5s;
// Handshakes an acceptor lets run at once: past it a new connection is closed at once, so a flood of
// half-open links costs a bounded amount of memory and ends within the accept time-out.
constexpr int kMaxPendingHandshakes = 64;

// What a session that cannot take a link tells the other end, and what that end makes of it. The close reasons
// are Zenoh's own, so that any Zenoh node learns that it was refused for a bound.
constexpr std::uint8_t kNoDescriptorLeft = proto::close_reason::kMaxLinks;
constexpr std::uint8_t kTooManyHandshakes = proto::close_reason::kMaxSessions;
constexpr std::string_view kCannotTakeLinks = "cannot take more links";
// How long an acceptor waits before it tries again once the process is out of descriptors, and how long it stays
// quiet about it once it has said so: a holder at its limit says why once, not once a refused link.
constexpr auto kNoDescriptorPause = 100ms;
constexpr auto kNoDescriptorQuiet = std::chrono::minutes(10);

std::optional<std::string> refusal_text(const transport::SessionEnd& e) {
  if (e.kind != transport::SessionEnd::Kind::PeerClosed) return std::nullopt;
  if (e.reason == kNoDescriptorLeft)
    return fmt::format("the other end {}: it is out of file descriptors (its limit of open files)", kCannotTakeLinks);
  if (e.reason == kTooManyHandshakes)
    return fmt::format("the other end {}: {} links are in their handshake there at once", kCannotTakeLinks,
                       kMaxPendingHandshakes);
  return std::nullopt;
}

// Tells a connection that it is refused (a CLOSE with the reason), then lets it go. Never blocks: what does not
// fit in the socket's buffer is not sent.
void refuse_connection(int fd, std::uint8_t reason) {
  proto::Buffer out;
  const std::size_t start = proto::begin_stream_batch(out);
  proto::Writer w(out);
  proto::encode(w, proto::TransportMessage{proto::Close{reason, true}});
  proto::end_stream_batch(out, start);
  (void)::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // What the other end sent already is read first: closing over unread bytes would reset a TCP link before
  // our CLOSE is read.
  std::uint8_t sink[512];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// Puts leave at once (express): no waiting to fill a segment.
void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Whether a connected socket's other end is off loopback (only a user's configuration file lets such links be).
bool off_loopback(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  if (sa.ss_family == AF_INET) return (ntohl(reinterpret_cast<sockaddr_in&>(sa).sin_addr.s_addr) >> 24) != 127;
  if (sa.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<sockaddr_in6&>(sa).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] != 127;
    return !IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

// Checks the other end, opens a Zenoh transport session over the socket (fd, taken over) and joins
// it to the session as a face. With wait_sync, returns once the other end's declarations have
// arrived, so that the session's tables hold them. same_user: the socket is a loopback or Unix one,
// whose other end must be a process of this user.
asio::awaitable<std::expected<void, Error>> start_link(std::shared_ptr<SessionCore> core, int fd,
                                                       transport::LinkKind kind, bool connector, bool same_user,
                                                       std::string what, bool wait_sync) {
  if (!connector)
    if (auto at = transport::peer_address(fd); !at.empty()) what += " from " + at;
  auto refuse = [&](std::string why) { return std::unexpected(Error::of(Error::Kind::ConnectFailed, what + ": " + why)); };
  // Off loopback the other end's user cannot be known: such a link is the user's file's choice.
  if (same_user && !(core->settings().beyond_host && off_loopback(fd))) {
    auto uid = peer_uid(fd);
    if (!uid || *uid != ::geteuid()) ::close(fd);
    if (!uid) co_return refuse("cannot tell which user is at the other end");
    if (*uid != ::geteuid()) co_return refuse(fmt::format("the other end belongs to another user (uid {})", *uid));
  }
  auto link = transport::Link::adopt(co_await asio::this_coro::executor, fd, kind);
  if (!link) co_return refuse("the socket cannot be used");
  auto config = transport_config(*core);
  if (!connector) config.open_timeout = std::chrono::milliseconds(core->settings().accept_timeout_ms);
  // One co_await a statement: g++ 12 mishandles two in one conditional expression.
  std::expected<std::shared_ptr<transport::Session>, transport::SessionEnd> opened;
  if (connector) {
    opened = co_await transport::Session::connect(link, config);
  } else {
    opened = co_await transport::Session::accept(link, config);
  }
  if (!opened) co_return refuse(refusal_text(opened.error()).value_or(opened.error().to_string()));
  auto started = start_zenoh_link(core, *opened, !connector);
  if (!started || !wait_sync) co_return std::expected<void, Error>{};  // none: linked already
  auto deadline = std::chrono::steady_clock::now() + config.open_timeout;
  while (!started->face->synced && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(1ms);
  // A Zenoh node that never says its declarations are all sent is still a link: they come as they come.
  if (!started->face->synced) rt::log::debug(kLinksTarget, "{}: the other end did not say its declarations were sent", what);
  co_return std::expected<void, Error>{};
}

// A descriptor kept free for the moment the process has none left: given up to accept a connection, so that the
// connection can be told why it is refused rather than left waiting for its handshake to time out.
class SpareDescriptor {
 public:
  SpareDescriptor() { take(); }
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Accepts one connection on the listening socket in the spare's place and refuses it; false when none waits.
  bool refuse_one(int listener, std::uint8_t reason) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) refuse_connection(c, reason);
    take();
    return c >= 0;
  }

 private:
  void take() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

bool out_of_descriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

std::string open_files_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return "unknown";
  return std::to_string(l.rlim_cur);
}

template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, std::weak_ptr<SessionCore> weak, int family) {
  // The socket is closed as the loop ends, however it ends: the task counts as finished only after that.
  struct CloseOnExit {
    Acceptor& a;
    ~CloseOnExit() {
      asio::error_code ignored;
      a.close(ignored);
    }
  } close_on_exit{*acceptor};
  auto pending = std::make_shared<std::atomic<int>>(0);
  SpareDescriptor spare;
  bool full = false;  // told once a flood, not once a connection
  std::optional<rt::TimePoint> starved;  // when the shortage was last told
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    if (out_of_descriptors(ec)) {
      // The connection waits in the backlog: the spare accepts it to say why, and the loop pauses rather than
      // spin on a listener that stays readable.
      if (!starved || std::chrono::steady_clock::now() - *starved > kNoDescriptorQuiet) {
        starved = std::chrono::steady_clock::now();
        rt::log::warn(kLinksTarget, "cannot accept a link: {} (open files limit {}); links are refused until descriptors are free",
                      ec.message(), open_files_limit());
      }
      while (spare.refuse_one(acceptor->native_handle(), kNoDescriptorLeft)) {
      }
      co_await rt::sleep(kNoDescriptorPause);
      continue;
    }
    if (ec) continue;
    auto core = weak.lock();
    if (!core || core->closed()) break;
    if (pending->load() >= kMaxPendingHandshakes) {
      if (!std::exchange(full, true))
        rt::log::warn(kLinksTarget, "{} handshakes are pending; new connections are refused until they end",
                      kMaxPendingHandshakes);
      refuse_connection(sock.release(), kTooManyHandshakes);
      continue;
    }
    full = false;
    if (family != AF_UNIX) set_no_delay(sock.native_handle());
    ++*pending;
    rt::spawn(layer_runtime(), [](std::shared_ptr<SessionCore> c, int fd, std::shared_ptr<std::atomic<int>> pending) -> asio::awaitable<void> {
      struct Done {
        std::atomic<int>& n;
        ~Done() {
          if (--n == 0) return_free_memory();  // what a burst of connections held
        }
      } done{*pending};
      auto r = co_await start_link(std::move(c), fd, transport::LinkKind::Stream, false, true, "accepted link", false);
      if (!r) rt::log::warn(kLinksTarget, "{}", r.error().to_string());
    }(std::move(core), sock.release(), pending));
  }
}

template <class Acceptor>
void serve(const std::shared_ptr<SessionCore>& core, std::shared_ptr<Acceptor> acceptor, int family,
           std::string unlink_path) {
  auto h = rt::spawn(layer_runtime(), accept_loop(std::move(acceptor), core, family));
  core->add_close_hook([h = std::move(h), path = std::move(unlink_path)] {
    h.abort();
    // A closed session has let go of its port: a router opened on it next must not find it taken. The loop
    // ends on the layer's thread, which cannot wait for itself (there it ends right after this hook).
    if (rt::Runtime::current() != layer_runtime())
      (void)rt::detail::block_on_branch_until(h.on_join(), std::chrono::steady_clock::now() + kListenerCloseWait);
    if (!path.empty()) ::unlink(path.c_str());
  });
}

std::string host_of(const Endpoint& e) { return e.host == "localhost" ? "127.0.0.1" : e.host; }

asio::awaitable<std::expected<void, Error>> listen_on(std::shared_ptr<SessionCore> core, Endpoint e) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](std::string why) { return std::unexpected(Error::of(Error::Kind::ListenFailed, e.text() + ": " + why)); };
  if (!e.is_loopback() && !core->settings().beyond_host)
    co_return std::unexpected(Error::of(Error::Kind::NonLoopbackListen, e.text()));
  try {
    if (e.protocol == Endpoint::Protocol::Tcp) {
      asio::ip::tcp::endpoint at(asio::ip::make_address(host_of(e)), e.port);
      auto acc = std::make_shared<asio::ip::tcp::acceptor>(ex, at);
      auto bound = acc->local_endpoint();
      Endpoint actual = e;
      actual.port = bound.port();
      core->add_locator(actual.text());
      serve(core, acc, bound.address().is_v4() ? AF_INET : AF_INET6, {});
    } else if (e.protocol == Endpoint::Protocol::Unix) {
      auto acc = std::make_shared<asio::local::stream_protocol::acceptor>(ex, asio::local::stream_protocol::endpoint(e.path));
      ::chmod(e.path.c_str(), 0600);
      core->add_locator(e.text());
      serve(core, acc, AF_UNIX, e.path);
    } else {
      co_return fail("this layer listens on tcp and unix sockets only");
    }
  } catch (const std::system_error& err) {
    if (fixed_listen(core->settings(), e) && err.code() == asio::error::address_in_use) {
      rt::log::warn(kLinksTarget, "{} is in use (by another zarn?); this session goes on without it", e.text());
      co_return std::expected<void, Error>{};
    }
    co_return fail(err.code().message());
  }
  co_return std::expected<void, Error>{};
}

// One fixed endpoint bound: its listener goes with it, and the port is free again.
struct FixedBound {
  std::weak_ptr<SessionCore> core;
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  rt::JoinHandle<void> loop;
  std::string locator;
  ~FixedBound() {
    loop.abort();
    asio::error_code ignored;
    acceptor->close(ignored);
    if (auto c = core.lock()) c->remove_locator(locator);
  }
};

constexpr auto kFixedListenRetry = 3s;

// Binds each fixed endpoint, and tries again every few seconds those another process holds, until aborted.
asio::awaitable<void> keep_fixed_listen(std::weak_ptr<SessionCore> weak, std::vector<Endpoint> fixed) {
  std::vector<std::unique_ptr<FixedBound>> bound(fixed.size());
  std::vector<bool> told(fixed.size(), false);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      auto core = weak.lock();
      if (!core || core->closed()) co_return;
      for (std::size_t i = 0; i < fixed.size(); ++i) {
        if (bound[i]) continue;
        const auto& e = fixed[i];
        try {
          asio::ip::tcp::endpoint at(asio::ip::make_address(host_of(e)), e.port);
          auto acc = std::make_shared<asio::ip::tcp::acceptor>(ex, at);
          auto b = std::make_unique<FixedBound>();
          b->core = weak;
          b->acceptor = acc;
          b->locator = e.text();
          b->loop = rt::spawn(layer_runtime(), accept_loop(acc, weak, at.address().is_v4() ? AF_INET : AF_INET6));
          core->add_locator(e.text());
          bound[i] = std::move(b);
          if (told[i]) rt::log::info(kLinksTarget, "{} is free again: this process listens there now", e.text());
        } catch (const std::system_error& err) {
          if (told[i]) continue;
          told[i] = true;  // once: the retries go on quietly
          if (err.code() == asio::error::address_in_use) {
            rt::log::warn(kLinksTarget, "{} is in use (by another zarn?); this process tries again every {} s while it shares a device",
                          e.text(), kFixedListenRetry.count());
          } else {
            rt::log::warn(kLinksTarget, "cannot listen on {}: {}; tried again every {} s while this process shares a device",
                          e.text(), err.code().message(), kFixedListenRetry.count());
          }
        }
      }
    }
    co_await rt::sleep(kFixedListenRetry);
  }
}

asio::awaitable<std::expected<void, Error>> connect_to(std::shared_ptr<SessionCore> core, Endpoint e) {
  auto ex = co_await asio::this_coro::executor;
  auto timeout = std::chrono::milliseconds(core->settings().open_timeout_ms);
  auto fail = [&](std::string why) { return std::unexpected(Error::of(Error::Kind::ConnectFailed, e.text() + ": " + why)); };
  if (e.protocol == Endpoint::Protocol::Unix) {
    asio::local::stream_protocol::socket s(ex);
    auto [ec] = co_await s.async_connect(asio::local::stream_protocol::endpoint(e.path), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    co_return co_await start_link(core, s.release(), transport::LinkKind::Stream, true, true, e.text(), true);
  }
  asio::error_code parse_ec;
  auto addr = asio::ip::make_address(host_of(e), parse_ec);
  if (parse_ec) co_return fail(parse_ec.message());
  if (e.protocol == Endpoint::Protocol::Udp) {
    // A device that speaks Zenoh over UDP: one connected socket, nothing sent before the handshake.
    asio::ip::udp::socket s(ex);
    asio::error_code ec;
    s.connect(asio::ip::udp::endpoint(addr, e.port), ec);
    if (ec) co_return fail(ec.message());
    co_return co_await start_link(core, s.release(), transport::LinkKind::Datagram, true, false, e.text(), true);
  }
  const auto& settings = core->settings();
  const bool device = std::ranges::any_of(settings.device_connect, [&](const Endpoint& d) { return d.text() == e.text(); });
  if (!e.is_loopback() && !settings.beyond_host && !device) co_return fail("only sessions on this host can be reached");
  asio::ip::tcp::socket s(ex);
  auto r = co_await rt::with_timeout(timeout, [](asio::ip::tcp::socket& s, asio::ip::tcp::endpoint at)
                                                  -> asio::awaitable<asio::error_code> {
    auto [ec] = co_await s.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }(s, asio::ip::tcp::endpoint(addr, e.port)));
  if (!r) co_return fail("timed out");
  if (*r) co_return fail(r->message());
  set_no_delay(s.native_handle());
  // Off loopback there is no user to check at a device's own endpoint; on loopback its process must be this user's.
  const bool same_user = e.is_loopback() || !device;
  co_return co_await start_link(core, s.release(), transport::LinkKind::Stream, true, same_user, e.text(), true);
}

// A rendezvous entry: "<zid>.<mode>.<autoconnect letters>.sock".
std::string entry_name(const SessionCore& core) {
  std::string letters;
  for (auto m : core.settings().autoconnect) letters += to_string(m).front();
  return fmt::format("{}.{}.{}.sock", zid_text(core.zid()), to_string(core.settings().mode), letters.empty() ? "-" : letters);
}

struct Entry {
  Zid zid{};
  SessionSettings settings;
};
std::optional<Entry> parse_entry(const std::string& name) {
  auto parts = std::vector<std::string>{};
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[3] != "sock" || parts[0].size() != 32) return std::nullopt;
  Entry e;
  for (std::size_t i = 0; i < 16; ++i) {
    char* end = nullptr;
    auto byte = parts[0].substr(i * 2, 2);
    e.zid[i] = static_cast<std::uint8_t>(std::strtoul(byte.c_str(), &end, 16));
    if (end != byte.c_str() + 2) return std::nullopt;
  }
  auto mode = what_am_i_from(parts[1]);
  if (!mode) return std::nullopt;
  e.settings.mode = *mode;
  for (char c : parts[2]) {
    if (c == 'r') e.settings.autoconnect.push_back(WhatAmI::Router);
    if (c == 'p') e.settings.autoconnect.push_back(WhatAmI::Peer);
    if (c == 'c') e.settings.autoconnect.push_back(WhatAmI::Client);
  }
  return e;
}

// The entries that name a session by a device: "a.<zid>.<sn>" for the device's holder ("zarn/<sn>/@alive"),
// "n.<zid>.<n>.<sn>" for its place in the takeover queue ("zarn/<sn>/@node/<n>"), "w.<zid>.<sn>" for a
// session that waits for what a holder of the device offers ("*": of any device) and "p.<zid>.<sn>" for a
// session that publishes on the device's keys without holding it, each a link to the session's socket.
// Sessions of other kinds of entry ignore them.
struct TokenEntry {
  char kind = 0;  // 'a', 'n', 'w' or 'p'
  std::string zid;
  std::uint64_t place = 0;
  std::string sn;
};

bool plain_chunk(std::string_view c) { return !c.empty() && c.find('*') == std::string_view::npos; }

}  // namespace

std::optional<std::string> device_of(std::string_view key) {
  if (!key.starts_with("zarn/")) return std::nullopt;
  key.remove_prefix(5);
  auto sn = key.substr(0, key.find('/'));
  if (sn.empty()) return std::nullopt;
  return plain_chunk(sn) ? std::string(sn) : std::string("*");
}

namespace {

std::optional<std::string> token_entry_name(const Zid& zid, std::string_view key) {
  auto sn = device_of(key);
  if (!sn || *sn == "*") return std::nullopt;
  auto rest = key.substr(5 + sn->size());
  if (rest == "/@alive") return fmt::format("a.{}.{}", zid_text(zid), *sn);
  if (rest.starts_with("/@node/")) {
    auto n = rest.substr(7);
    if (n.empty() || n.size() > 10 || !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return fmt::format("n.{}.{}.{}", zid_text(zid), n, *sn);
  }
  return std::nullopt;
}

std::optional<TokenEntry> parse_token_entry(const std::string& name) {
  if (name.size() < 2 + 32 + 2 || name[1] != '.' || std::string_view("anwp").find(name[0]) == std::string_view::npos ||
      name[34] != '.')
    return std::nullopt;
  TokenEntry e;
  e.kind = name[0];
  e.zid = name.substr(2, 32);
  std::string rest = name.substr(35);
  if (e.kind == 'n') {
    auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    for (char c : rest.substr(0, dot)) {
      if (c < '0' || c > '9') return std::nullopt;
      e.place = e.place * 10 + static_cast<std::uint64_t>(c - '0');
    }
    rest = rest.substr(dot + 1);
  }
  if (!plain_chunk(rest) && !(e.kind == 'w' && rest == "*")) return std::nullopt;
  e.sn = std::move(rest);
  return e;
}

// One session of the directory that a use may link with.
struct Target {
  std::string path;  // its socket, or an entry linking to it
  Entry entry;       // who it is (from its socket's name)
  std::string sn;    // the device it was found for, if any
};

struct Look {
  std::vector<Target> sessions;               // every session
  std::vector<Target> holders;                // by their "@alive" entries
  std::vector<std::pair<std::uint64_t, Target>> queue;  // by their "@node" entries
  std::vector<Target> waiting;                // by their interest entries
  std::vector<Target> publishers;             // by their publisher entries
};

Look look_around(const std::string& dir) {
  Look out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = f.path().filename().string();
    if (auto entry = parse_entry(name)) {
      out.sessions.push_back({f.path().string(), *entry, {}});
      continue;
    }
    auto token = parse_token_entry(name);
    if (!token) continue;
    std::error_code lec;
    auto to = std::filesystem::read_symlink(f.path(), lec);
    auto entry = lec ? std::nullopt : parse_entry(to.filename().string());
    if (!entry) continue;
    Target t{f.path().string(), *entry, token->sn};
    if (token->kind == 'a') out.holders.push_back(std::move(t));
    else if (token->kind == 'w') out.waiting.push_back(std::move(t));
    else if (token->kind == 'p') out.publishers.push_back(std::move(t));
    else out.queue.emplace_back(token->place, std::move(t));
  }
  return out;
}

// Links with each target not linked yet, all at once; gives how many are linked now, and adds the zids of those
// it linked with to fresh.
asio::awaitable<std::size_t> link_with(std::shared_ptr<SessionCore> core, std::vector<Target> targets,
                                       std::vector<Zid>* fresh = nullptr) {
  const auto& s = core->settings();
  auto& state = *core->link_state();
  rt::TaskSet attempts;
  std::vector<std::pair<const Target*, rt::JoinHandle<std::expected<void, Error>>>> running;
  std::size_t linked = 0;
  for (const auto& t : targets) {
    if (t.entry.zid == core->zid()) continue;
    if (core->linked_with(t.entry.zid) || find_process_session(t.entry.zid)) {
      ++linked;
      continue;
    }
    if (!should_link(s, t.entry.settings)) continue;
    Endpoint at;
    at.protocol = Endpoint::Protocol::Unix;
    at.path = t.path;
    running.emplace_back(&t, attempts.spawn(layer_runtime(), connect_to(core, at)));
  }
  for (auto& [t, h] : running) {
    auto r = co_await h.join();
    if (r && *r) {
      ++linked;
      if (fresh) fresh->push_back(t->entry.zid);
      if (!t->sn.empty()) {
        std::lock_guard lock(state.m);
        state.refused.erase(t->sn);
      }
      continue;
    }
    const std::string why = r ? r->error().to_string() : r.error().to_string();
    // Its session died: a socket nobody listens on, or an entry whose socket is gone.
    if (why.ends_with("Connection refused") || why.ends_with("No such file or directory")) {
      std::error_code ec;
      const auto to = std::filesystem::read_symlink(t->path, ec);  // an entry: its socket goes too
      if (!ec && why.ends_with("Connection refused")) ::unlink((state.dir + "/" + to.filename().string()).c_str());
      ::unlink(t->path.c_str());
    }
    if (const auto at = why.find(kCannotTakeLinks); !t->sn.empty() && at != std::string::npos) {
      std::lock_guard lock(state.m);
      state.refused[t->sn] = why.substr(std::min(why.size(), at + kCannotTakeLinks.size() + 2));  // its reason
    }
    rt::log::debug(kLinksTarget, "session of the runtime directory not reached: {}", why);
  }
  co_return linked;
}

// Writes one of this session's entries; counted, so that it goes with the last token or interest that needs it.
void add_entry(SessionCore::LinkState& state, const std::string& name) {
  if (state.entries[name]++ != 0) return;
  const auto path = state.dir + "/" + name;
  ::unlink(path.c_str());
  if (::symlink(state.own_entry.c_str(), path.c_str()) != 0)
    rt::log::warn(kLinksTarget, "cannot name this session in {}: {}", path, std::strerror(errno));
}
void drop_entry(SessionCore::LinkState& state, const std::string& name) {
  auto it = state.entries.find(name);
  if (it == state.entries.end() || --it->second > 0) return;
  state.entries.erase(it);
  ::unlink((state.dir + "/" + name).c_str());
}

// A holder that comes, or a session that publishes on the device's keys, links with the sessions that wait for the
// device.
asio::awaitable<void> link_waiting(std::shared_ptr<SessionCore> core, std::string sn) {
  auto state = core->link_state();
  if (!state || core->closed()) co_return;
  std::vector<Target> waiting;
  for (auto& t : look_around(state->dir).waiting)
    if (t.sn == sn || t.sn == "*") waiting.push_back(std::move(t));
  co_await link_with(core, std::move(waiting));
}

// A session that publishes on a device's keys without holding it names itself in the directory for the subscribers
// that come later, and links with those there now; a holder does so as it takes the device.
asio::awaitable<void> link_subscribers(std::shared_ptr<SessionCore> core, std::string sn) {
  auto& state = *core->link_state();
  {
    std::lock_guard lock(state.m);
    if (!state.published.insert(sn).second) co_return;
    if (state.entries.contains(fmt::format("a.{}.{}", zid_text(core->zid()), sn))) co_return;
    add_entry(state, fmt::format("p.{}.{}", zid_text(core->zid()), sn));
  }
  co_await link_waiting(std::move(core), std::move(sn));
}

asio::awaitable<std::vector<Zid>> link_for_async(std::shared_ptr<SessionCore> core, std::string key, KeyUse use) {
  std::vector<Zid> fresh;  // linked for a look over every device
  auto state = core->link_state();
  if (!state || core->closed()) co_return fresh;
  const auto sn = device_of(key);
  if (!sn) {
    {
      std::lock_guard lock(state->m);
      if ((use == KeyUse::Offer || use == KeyUse::Publish) && std::exchange(state->linked_all, true)) co_return fresh;
    }
    co_await link_with(core, look_around(state->dir).sessions);
    co_return fresh;
  }
  if (use == KeyUse::Offer) co_return fresh;
  if (use == KeyUse::Publish) {
    if (*sn != "*") co_await link_subscribers(core, *sn);
    co_return fresh;
  }
  if (use == KeyUse::Interest) {
    // Kept while the session lives: a holder that comes later links with the sessions that waited for it.
    std::lock_guard lock(state->m);
    const auto name = fmt::format("w.{}.{}", zid_text(core->zid()), *sn);
    if (!state->entries.contains(name)) add_entry(*state, name);
  }
  auto look = look_around(state->dir);
  // A router stands between this host and a device that speaks Zenoh itself, whose token it names nowhere here.
  std::vector<Target> first;
  for (auto& t : look.sessions)
    if (t.entry.settings.mode == WhatAmI::Router) first.push_back(std::move(t));
  std::vector<std::pair<Zid, std::string>> holders;
  for (auto& t : look.holders) {
    if (*sn != "*" && t.sn != *sn) continue;
    holders.emplace_back(t.entry.zid, t.path);
    first.push_back(std::move(t));
  }
  // What another process publishes on the device's keys (a teleoperation's commands) comes from it, not its holder.
  if (use == KeyUse::Interest)
    for (auto& t : look.publishers)
      if (*sn == "*" || t.sn == *sn) first.push_back(std::move(t));
  // A scan lets go of what it linked with, unless this session waits for what those holders offer.
  bool keep = use == KeyUse::Interest;
  {
    std::lock_guard lock(state->m);
    keep = keep || state->entries.contains(fmt::format("w.{}.*", zid_text(core->zid())));
  }
  const auto linked = co_await link_with(core, std::move(first), *sn == "*" && !keep ? &fresh : nullptr);
  if (*sn == "*") co_return fresh;
  for (const auto& h : holders) {
    if (!core->linked_with(h.first) && !find_process_session(h.first)) continue;
    std::lock_guard lock(state->m);
    state->holder_of[*sn] = h;  // the next use of the device's keys needs no look, while it holds the device
    co_return fresh;
  }
  (void)linked;
  // No holder reached: the first of the device's takeover queue stands in for it, so that the queue's members
  // still see each other's places through one session.
  std::vector<std::pair<std::pair<std::uint64_t, std::string>, Target>> queue;
  for (auto& [place, t] : look.queue)
    if (t.sn == *sn) queue.push_back({{place, zid_text(t.entry.zid)}, std::move(t)});
  std::ranges::sort(queue, {}, [](const auto& q) { return q.first; });
  for (auto& [order, t] : queue) {
    if (t.entry.zid == core->zid()) co_return fresh;  // we are first: the others link with us
    if (co_await link_with(core, {t}) > 0) co_return fresh;
  }
  co_return fresh;
}

asio::awaitable<std::expected<void, Error>> open_all(std::shared_ptr<SessionCore> core) {
  const auto& s = core->settings();
  // A router is opened to share a device that speaks Zenoh: it binds its fixed endpoints at once. A peer binds
  // them only while it shares (hold_fixed_listen).
  for (const auto& e : s.listen)
    if (!fixed_listen(s, e) || s.mode == WhatAmI::Router)
      if (auto ok = co_await listen_on(core, e); !ok) co_return ok;
  if (s.scouting) {
    auto dir = runtime_directory();
    if (!dir) co_return std::unexpected(dir.error());
    // Only listen: the sessions that need this one find it here, and it links with those it needs on need.
    auto state = std::make_shared<SessionCore::LinkState>();
    state->dir = *dir;
    state->own_entry = entry_name(*core);
    Endpoint own;
    own.protocol = Endpoint::Protocol::Unix;
    own.path = *dir + "/" + state->own_entry;
    auto ex = co_await asio::this_coro::executor;
    try {
      auto acc = std::make_shared<asio::local::stream_protocol::acceptor>(ex, asio::local::stream_protocol::endpoint(own.path));
      serve(core, acc, AF_UNIX, own.path);
    } catch (const std::system_error& err) {
      co_return std::unexpected(Error::of(Error::Kind::ListenFailed, own.text() + ": " + err.code().message()));
    }
    core->add_close_hook([state] { state->remove_all(); });
    core->set_link_state(state);
    // A session that links with routers only reaches everything through them: it links with them as it opens.
    if (std::ranges::find(s.autoconnect, WhatAmI::Peer) == s.autoconnect.end()) {
      std::vector<Target> routers;
      for (auto& t : look_around(state->dir).sessions)
        if (t.entry.settings.mode == WhatAmI::Router) routers.push_back(std::move(t));
      co_await link_with(core, std::move(routers));
    }
  }
  if (s.multicast.enabled) co_await start_multicast_scouting(core, connect_to);
  // Every endpoint at once, each within the open time-out: one that does not answer costs the open
  // no more than that, however many there are.
  rt::TaskSet attempts;  // an open given up on takes its attempts with it
  std::vector<rt::JoinHandle<std::expected<void, Error>>> required, optional;
  for (const auto& e : s.connect) required.push_back(attempts.spawn(layer_runtime(), connect_to(core, e)));
  for (const auto& e : s.connect_from_user) optional.push_back(attempts.spawn(layer_runtime(), connect_to(core, e)));
  std::expected<void, Error> result;
  for (auto& h : required) {
    auto r = co_await h.join();
    if (!r) {
      if (result) result = std::unexpected(Error::of(Error::Kind::ConnectFailed, r.error().to_string()));
    } else if (!*r && result) {
      result = std::unexpected(r->error());
    }
  }
  for (auto& h : optional) {
    auto r = co_await h.join();
    if (r && *r) continue;
    rt::log::warn(kLinksTarget, "{} (a connect endpoint of {}); this session goes on without it",
                  r ? r->error().to_string() : r.error().to_string(), "ZARN_ZENOH_CONFIG");
  }
  co_return result;
}

// Whether a use needs no look at the directory: what it needs is linked already. Every put and get of a stream
// or a device's resource comes here, so this is all that most of them cost.
bool needs_nothing(SessionCore& core, std::string_view key, KeyUse use) {
  auto& state = *core.link_state();
  const auto sn = device_of(key);
  std::lock_guard lock(state.m);
  if (!sn) return (use == KeyUse::Offer || use == KeyUse::Publish) && state.linked_all;
  if (use == KeyUse::Offer) return true;
  if (use == KeyUse::Publish) return *sn == "*" || state.published.contains(*sn);
  if (*sn == "*") return false;
  if (use == KeyUse::Interest && !state.entries.contains(fmt::format("w.{}.{}", zid_text(core.zid()), *sn))) return false;
  auto it = state.holder_of.find(*sn);
  if (it == state.holder_of.end()) return false;
  struct stat st {};
  const auto& [zid, entry] = it->second;
  return ::lstat(entry.c_str(), &st) == 0 && (core.linked_with(zid) || find_process_session(zid));
}

}  // namespace

std::vector<Zid> link_for(const std::shared_ptr<SessionCore>& core, std::string_view key, KeyUse use) {
  if (!core->link_state() || needs_nothing(*core, key, use)) return {};
  // The layer's own thread cannot wait for itself: there the links come as they come.
  if (rt::Runtime::current() == layer_runtime()) {
    rt::spawn(layer_runtime(), link_for_async(core, std::string(key), use));
    return {};
  }
  auto r = rt::run_blocking(layer_runtime(), link_for_async(core, std::string(key), use));
  return r ? std::move(*r) : std::vector<Zid>{};
}

void let_go(const std::shared_ptr<SessionCore>& core, const std::vector<Zid>& fresh) {
  if (!fresh.empty()) core->close_links_with(fresh);
}

void own_token_changed(SessionCore& core, const std::string& key, bool added) {
  const auto& state = core.link_state();
  if (!state) return;
  auto name = token_entry_name(core.zid(), key);
  if (!name) return;
  const auto sn = *device_of(key);
  const auto held = fmt::format("a.{}.{}", zid_text(core.zid()), sn);
  std::lock_guard lock(state->m);
  // A holder is no place of its device's queue: once it lets the device go, the queue's first stands in for it.
  if (name->starts_with("n.") && (state->entries.contains(held) || state->left.contains(sn))) {
    if (!added) return;
    state->held_back[*name] += 1;
    return;
  }
  if (!added) {
    if (auto it = state->held_back.find(*name); it != state->held_back.end()) {
      if (--it->second == 0) state->held_back.erase(it);
      return;
    }
    drop_entry(*state, *name);
    if (*name == held && !state->entries.contains(held)) state->left.insert(sn);
    return;
  }
  add_entry(*state, *name);
  if (*name == held) {
    state->left.erase(sn);
    // Its subscribers find the holder by its token: a publisher entry of before (its bridge's first status) would
    // only bring them back once it lets the device go.
    const auto published = fmt::format("p.{}.{}", zid_text(core.zid()), sn);
    if (state->entries.erase(published) != 0) ::unlink((state->dir + "/" + published).c_str());
    for (auto it = state->entries.begin(); it != state->entries.end();) {  // out of the queue while it holds
      auto next = std::next(it);
      if (auto e = parse_token_entry(it->first); e && e->kind == 'n' && e->sn == sn) {
        state->held_back[it->first] += it->second;
        ::unlink((state->dir + "/" + it->first).c_str());
        state->entries.erase(it);
      }
      it = next;
    }
    rt::spawn(layer_runtime(), link_waiting(core.shared_from_this(), sn));
  }
}

std::optional<std::string> link_refusal(const SessionCore& core, std::string_view sn) {
  const auto& state = core.link_state();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->m);
  auto it = state->refused.find(std::string(sn));
  if (it == state->refused.end()) return std::nullopt;
  return it->second;
}

bool fixed_listen(const SessionSettings& s, const Endpoint& e) {
  return s.listen_from_user && e.protocol == Endpoint::Protocol::Tcp && e.port != 0;
}

std::shared_ptr<void> hold_fixed_listen(const std::shared_ptr<SessionCore>& core) {
  return core->fixed_listen_hold([&]() -> std::shared_ptr<void> {
    std::vector<Endpoint> fixed;
    if (core->settings().mode != WhatAmI::Router)  // a router bound them as it opened
      for (const auto& e : core->settings().listen)
        if (fixed_listen(core->settings(), e)) fixed.push_back(e);
    if (fixed.empty()) return std::make_shared<int>(0);
    auto task = rt::spawn(layer_runtime(), keep_fixed_listen(core, std::move(fixed)));
    core->add_close_hook([task] { task.abort(); });
    // The last holder gone, the endpoints are let go: a holder after us on this host can take them.
    return std::shared_ptr<void>(new int(0), [task](int* p) {
      task.abort();
      delete p;
    });
  });
}

std::expected<std::string, Error> runtime_directory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = xdg && *xdg ? std::string(xdg) + "/zarn-zenoh" : fmt::format("/tmp/zarn-zenoh-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::of(Error::Kind::RuntimeDirectory, dir + ": " + std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(Error::of(Error::Kind::RuntimeDirectory, dir + ": " + std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(Error::of(Error::Kind::RuntimeDirectory,
                                     dir + ": must be a directory of this user that no one else may enter (mode 0700)"));
  return dir;
}

asio::awaitable<std::expected<void, Error>> open_links_async(std::shared_ptr<SessionCore> core) {
  auto r = co_await rt::spawn(layer_runtime(), open_all(std::move(core))).join();
  if (!r) co_return std::unexpected(Error::of(Error::Kind::ConnectFailed, r.error().to_string()));
  co_return *r;
}

std::expected<void, Error> open_links(const std::shared_ptr<SessionCore>& core) {
  // A task of the layer's runtime: the links' transport sessions live on it, whoever opens.
  auto r = rt::run_blocking(layer_runtime(), open_links_async(core));
  if (!r) return std::unexpected(Error::of(Error::Kind::ConnectFailed, std::string(rt::to_string(r.error()))));
  return std::move(*r);
}

}  // namespace zarn::client::zenoh::detail
