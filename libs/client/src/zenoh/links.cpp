#include "links.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "inproc.hpp"
#include "scouting.hpp"
#include "zenoh_face.hpp"
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/file_lock.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/task_set.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh::detail {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLinksTarget = "zarn_client::zenoh::session";
// How long a close waits for its listeners to end: a bound, should the layer's thread be stuck.
constexpr auto kListenerCloseWait = 5s;
// Handshakes an acceptor lets run at once: past it a new connection is closed at once, so a flood of
// half-open links costs a bounded amount of memory and ends within the accept time-out.
constexpr int kMaxPendingHandshakes = 64;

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
  if (!opened) co_return refuse(opened.error().to_string());
  auto started = start_zenoh_link(core, *opened);
  if (!started || !wait_sync) co_return std::expected<void, Error>{};  // none: linked already
  auto deadline = std::chrono::steady_clock::now() + config.open_timeout;
  while (!started->face->synced && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(1ms);
  // A Zenoh node that never says its declarations are all sent is still a link: they come as they come.
  if (!started->face->synced) rt::log::debug(kLinksTarget, "{}: the other end did not say its declarations were sent", what);
  co_return std::expected<void, Error>{};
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
  bool full = false;  // told once a flood, not once a connection
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    if (ec) continue;
    auto core = weak.lock();
    if (!core || core->closed()) break;
    if (pending->load() >= kMaxPendingHandshakes) {
      if (!std::exchange(full, true))
        rt::log::warn(kLinksTarget, "{} handshakes are pending; new connections are closed until they end",
                      kMaxPendingHandshakes);
      asio::error_code ignored;
      sock.close(ignored);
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
    // Join after looking around, so that nobody links with us twice. The look and the join are one step for all
    // sessions of this user: two that opened at the same moment would otherwise each look before the other had
    // joined, and never link.
    // Without the lock file (a directory we cannot write) nothing is held.
    auto lock = rt::FileLock::acquire(*dir + "/.lock", {.mode = 0600});
    std::vector<std::pair<std::string, Entry>> found;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(*dir, ec)) {
      auto entry = parse_entry(f.path().filename().string());
      if (entry && entry->zid != core->zid()) found.emplace_back(f.path().string(), *entry);
    }
    Endpoint own;
    own.protocol = Endpoint::Protocol::Unix;
    own.path = *dir + "/" + entry_name(*core);
    auto ex = co_await asio::this_coro::executor;
    try {
      auto acc = std::make_shared<asio::local::stream_protocol::acceptor>(ex, asio::local::stream_protocol::endpoint(own.path));
      serve(core, acc, AF_UNIX, own.path);
    } catch (const std::system_error& err) {
      co_return std::unexpected(Error::of(Error::Kind::ListenFailed, own.text() + ": " + err.code().message()));
    }
    if (lock) lock->release();
    for (auto& [path, entry] : found) {
      if (find_process_session(entry.zid)) continue;  // linked in process already
      if (!should_link(s, entry.settings) || core->linked_with(entry.zid)) continue;
      Endpoint at;
      at.protocol = Endpoint::Protocol::Unix;
      at.path = path;
      auto r = co_await connect_to(core, at);
      if (!r && r.error().input.ends_with("Connection refused")) ::unlink(path.c_str());  // its session died
      if (!r) rt::log::debug(kLinksTarget, "discovered session not reached: {}", r.error().to_string());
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

}  // namespace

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
