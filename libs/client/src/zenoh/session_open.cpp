#include "zarn/client/zenoh/session_open.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "session_core.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/mutex.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kSessionOpenTarget = "zarn_client::zenoh::session";
constexpr auto kOpenBound = 3s;
constexpr auto kProbeWait = 1500ms;

std::unexpected<ClientError> session_open_protocol(std::string text) {
  return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol, std::move(text)));
}

// Never destroyed: an open still under way on another runtime at exit (a connect's, a bridge's) takes the lock and
// the permit as it ends, after static objects have gone.
struct Cell {
  std::mutex m;
  SharedSession session;
  bool exited = false;  // the exit has closed the shared session: no open stores one again
  rt::AsyncMutex permit;  // the one open of the shared session at a time
};

// At exit, the shared session closes while the layer's runtime still runs (it is never torn down).
struct CloseAtExit {
  Cell& cell;
  ~CloseAtExit() {
    SharedSession last;
    {
      std::lock_guard lock(cell.m);
      cell.exited = true;
      last = std::move(cell.session);
    }
  }
};

Cell& cell() {
  static Cell& c = []() -> Cell& {
    auto& built = *new Cell;
    static CloseAtExit at_exit{built};
    return built;
  }();
  return c;
}

using Builder = std::function<std::expected<Config, ClientError>(bool multicast)>;

// Attempt pair: with scouting, then (when allowed) once more without it.
asio::awaitable<std::expected<SharedSession, ClientError>> attempt_pair(Builder build, bool second_try) {
  auto first = build(true);
  if (!first) co_return std::unexpected(first.error());
  auto s = co_await open_session_with_timeout(std::move(*first));
  if (s || !second_try) co_return s;
  auto e1 = s.error();
  auto again = build(false);
  if (!again) co_return std::unexpected(again.error());
  auto s2 = co_await open_session_with_timeout(std::move(*again));
  if (!s2) co_return std::unexpected(e1);
  rt::log::warn(kSessionOpenTarget,
                "cross-process device sharing is disabled: multicast scouting failed ({}), continuing without it. Set "
                "{}=<ip:port> to move scouting off the contended port and restore sharing; the device connection "
                "itself and explicitly configured endpoints are unaffected",
                e1.to_string(), kScoutingAddressVariable);
  co_return s2;
}

// Whether another process answers for the device's liveliness token; the probe session when so.
asio::awaitable<SharedSession> probe_holder(const ZenohOpenRequest& r) {
  auto config = build_sharing_session_config(r.router_endpoint);
  if (!config) co_return nullptr;
  auto s = co_await open_session_with_timeout(std::move(*config));
  if (!s) co_return nullptr;
  auto replies = (*s)->liveliness_get(alive_key_expr(r.serial));
  if (!replies) {
    (*s)->close();
    co_return nullptr;
  }
  auto first = co_await rt::with_timeout(kProbeWait, replies->recv());
  if (first && *first) co_return *s;  // any reply, also an error reply, is a holder
  (*s)->close();
  co_return nullptr;
}

// Only a failure of the listen itself is worth a second open without it; a connect that fails fails the open.
bool is_listen_failure(const ClientError& e) {
  return e.text.find(Error::of(Error::Kind::ListenFailed).to_string()) != std::string::npos ||
         e.text.find("listen endpoint") != std::string::npos;
}

template <class F>
rt::RuntimeHandle build_runtime(std::string name, F on_failure) {
  rt::RuntimeOptions o;
  o.thread_name = std::move(name);
  auto r = rt::Runtime::multi_thread(std::move(o));
  if (!r) on_failure(r.error());
  return *r;
}

}  // namespace

asio::awaitable<std::expected<SharedSession, ClientError>> open_session_with_timeout(Config config) {
  // Multicast is a likely cause only where the session scouts by multicast.
  const bool multicast = config.settings().multicast.enabled;
  auto r = co_await rt::with_timeout(kOpenBound, Session::open_async(std::move(config)));
  if (!r)
    co_return session_open_protocol(fmt::format("Zenoh session initialization timed out after {}s{}", kOpenBound.count(),
                                                multicast ? " (possibly no multicast support in this environment)" : ""));
  if (!*r) co_return session_open_protocol(fmt::format("Failed to open Zenoh session: {}", r->error().to_string()));
  co_return std::make_shared<Session>(std::move(**r));
}

SharedSession shared_zenoh_session() {
  std::lock_guard lock(cell().m);
  return cell().session;
}

asio::awaitable<std::expected<SharedSession, ClientError>> init_zenoh_session() {
  if (auto s = shared_zenoh_session()) co_return s;
  auto permit = co_await cell().permit.lock();
  if (auto s = shared_zenoh_session()) co_return s;
  auto config = build_zenoh_session_config();
  if (!config) co_return std::unexpected(config.error());
  auto s = co_await open_session_with_timeout(std::move(*config));
  if (!s) co_return s;
  {
    std::lock_guard lock(cell().m);
    if (!cell().exited) {
      cell().session = *s;
      co_return *s;
    }
  }
  // Opened after the exit closed the shared one: nothing may hold it on, so it closes here.
  (*s)->close();
  co_return session_open_protocol("Zenoh session opened while the process exits; closed");
}

asio::awaitable<std::expected<OpenedZenohSession, ClientError>> open_zenoh_session(ZenohOpenRequest r) {
  auto role = static_cast<ZenohSessionRole>(r.role);
  if (role == ZenohSessionRole::Auto) {
    if (auto holder = co_await probe_holder(r)) co_return OpenedZenohSession{holder, true};
  }
  if (role == ZenohSessionRole::AttachOnly || r.connect_endpoints.empty()) {
    auto s = co_await attempt_pair(
        [&](bool multicast) { return build_router_connect_config(r.router_endpoint, multicast); },
        r.router_endpoint.has_value());
    if (!s) co_return std::unexpected(s.error());
    co_return OpenedZenohSession{*s, true};
  }
  std::optional<std::string> listen;
  if (r.share) listen = r.listen_endpoint;
  auto router = [&](std::optional<std::string> at) {
    return [&r, at](bool multicast) { return build_router_mode_config(at, r.connect_endpoints, multicast); };
  };
  auto s = co_await attempt_pair(router(listen), true);
  if (!s && listen && is_listen_failure(s.error())) {
    rt::log::warn(kSessionOpenTarget,
                  "router listen on {} failed ({}); continuing without listen \u2014 other local processes cannot "
                  "client-attach to this device",
                  *listen, s.error().to_string());
    s = co_await attempt_pair(router(std::nullopt), true);
  }
  if (!s) co_return std::unexpected(s.error());
  co_return OpenedZenohSession{*s, false};
}

// The process-wide runtimes below are never torn down: tasks of other process-wide runtimes (the subscription hub's)
// may still reach them while static objects go away at exit.
std::expected<rt::RuntimeHandle, std::string> bridge_runtime() {
  static const auto* rt = new std::expected<rt::RuntimeHandle, std::string>([]() -> std::expected<rt::RuntimeHandle, std::string> {
    rt::RuntimeOptions o;
    o.workers = 2;
    o.thread_name = "zarn-bridge";
    auto r = rt::Runtime::multi_thread(std::move(o));
    if (!r) return std::unexpected(fmt::format("Bridge runtime: {}", rt::to_string(r.error())));
    return *r;
  }());
  return *rt;
}

const rt::RuntimeHandle& custom_backend_runtime() {
  static const auto* rt = new rt::RuntimeHandle(build_runtime("zarn-custom", [](rt::RuntimeError e) {
    std::fprintf(stderr, "Failed to create the shared custom-backend runtime: %s\n", std::string(rt::to_string(e)).c_str());
    std::exit(1);
  }));
  return *rt;
}

const rt::RuntimeHandle& fallback_runtime() {
  static const auto* rt = new rt::RuntimeHandle(build_runtime("zarn-fallback", [](rt::RuntimeError) {
    std::fprintf(stderr, "Failed to create fallback runtime\n");
    std::exit(1);
  }));
  return *rt;
}

}  // namespace zarn::client::zenoh
