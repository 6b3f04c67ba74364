#include "zarn/sdk/manager/zenoh_shared_routes.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "manager/sharing_tasks.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/zenoh_connect.hpp"
#include "zarn/client/zenoh/bridge/bridge.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/proxy.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk {
namespace {

// A hand that speaks Zenoh answers at its own endpoint within milliseconds; this bounds the look when none does.
constexpr std::chrono::milliseconds kZenohProbeWait{1500};
// A session just opened may not have linked with this user's other sessions yet: their tokens are asked for
// again a few times within this.
constexpr std::chrono::milliseconds kHolderLookWait{600};
constexpr std::chrono::milliseconds kHolderLookPause{100};

asio::awaitable<std::optional<std::string>> holder_refusal(std::string key_safe_sn);

asio::awaitable<bool> look_for_holder(std::string key_safe_sn) {
  const auto until = rt::deadline_after(kHolderLookWait);
  for (;;) {
    if (co_await sharing::bridge_alive([] { return client::zenoh::init_zenoh_session(); }, key_safe_sn, false)) {
      co_return true;
    }
    if (co_await holder_refusal(key_safe_sn)) co_return true;  // held: the refusal is told as unreachable_holder's
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await rt::sleep(kHolderLookPause);
  }
}

// A bridge answers its capability summary within milliseconds; within this, the whole look stays inside the
// 3 s that any open is given.
constexpr std::chrono::milliseconds kBridgeAnswerWait{2000};

// The tokens of the device's holders that this process's session sees, and where it links with each.
std::vector<std::string> holder_tokens(const client::zenoh::Session& session, const std::string& key_safe_sn) {
  std::vector<std::string> seen;
  auto tokens = session.liveliness_get(client::zenoh::alive_key_expr(key_safe_sn));
  if (!tokens) return seen;
  while (auto r = tokens->try_recv()) {
    if (!r->result) continue;
    const std::string at = session.peer_address(r->result->source_zid);
    seen.push_back(fmt::format("'{}' of {}{}", r->result->key_expr, r->result->source_zid,
                               at.empty() ? std::string() : " at " + at));
  }
  return seen;
}

// A holder that refused to link with this process (out of descriptors, too many links at once) is named with its
// reason: its device is held, and a direct connect would only be refused by the session that holder keeps.
asio::awaitable<std::optional<std::string>> holder_refusal(std::string key_safe_sn) {
  auto session = co_await client::zenoh::init_zenoh_session();
  if (!session) co_return std::nullopt;
  auto why = (*session)->link_refusal(key_safe_sn);
  if (!why) co_return std::nullopt;
  co_return fmt::format("{} is shared by another process that cannot take more links: {}", key_safe_sn, *why);
}

asio::awaitable<std::optional<std::string>> look_for_unreachable_holder(std::string key_safe_sn) {
  if (auto refused = co_await holder_refusal(key_safe_sn)) co_return refused;
  auto session = co_await client::zenoh::init_zenoh_session();
  if (!session) co_return std::nullopt;  // the fallback says why
  const auto seen = holder_tokens(**session, key_safe_sn);
  if (seen.empty()) co_return std::nullopt;
  auto replies = (*session)->get(client::zenoh::capability_key_expr(key_safe_sn) + "?kind=summary",
                                 {.timeout = kBridgeAnswerWait});
  if (!replies) co_return std::nullopt;
  // Any answer, a refusal too, is the bridge's own: it is reached. No queryable at all ends the channel at once.
  while (auto r = co_await replies->recv()) {
    if (!client::zenoh::is_timeout_reply(*r)) co_return std::nullopt;
  }
  std::string tokens;
  for (const auto& t : seen) tokens += (tokens.empty() ? "" : ", ") + t;
  co_return fmt::format(
      "{} is shared by another process that does not answer: its token {} is seen, but its bridge gave no reply "
      "within {} s (is that process stopped, or are its queries filtered on the way?)",
      key_safe_sn, tokens, std::chrono::duration<double>(kBridgeAnswerWait).count());
}

// The supervisor's shutdown signal: sent once, or dropped with the last copy of the route's closure.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(rt::oneshot::Sender<std::monostate> tx) : tx_(std::move(tx)) {}
  void send() {
    std::lock_guard lock(m_);
    if (tx_) (void)std::move(*std::exchange(tx_, std::nullopt)).send(std::monostate{});
  }

 private:
  std::mutex m_;
  std::optional<rt::oneshot::Sender<std::monostate>> tx_;
};

class ZenohRoutes final : public SharedDeviceRoutes {
 public:
  std::expected<std::shared_ptr<client::ClientDevice>, client::ClientError> connect_zenoh(
      const ZenohConnectRequest& request) override {
    client::DeviceManager& manager = request.client != nullptr ? *request.client : client::DeviceManager::manager();
    return manager.connect_zenoh(request.alias, request.sn, request.address, request.role, request.endpoint,
                                 request.final_flag ? 1 : 0);
  }
  // Whatever this process reaches through the layer is held elsewhere: by another process, or by the device itself.
  bool through_bridge(const client::ClientDevice& device) const override {
    return client::zenoh_backend_of(device.backend()) != nullptr;
  }
  bool holder_token_seen(std::string_view key_safe_sn) override {
    auto seen = rt::block_in_place([&] {
      return hub_runtime_handle()->block_on(look_for_holder(std::string(key_safe_sn)));
    });
    return !seen || *seen;  // a thread that cannot block cannot tell: the fallback is tried as before
  }
  std::optional<std::string> unreachable_holder(std::string_view key_safe_sn) override {
    auto found = rt::block_in_place([&] {
      return hub_runtime_handle()->block_on(look_for_unreachable_holder(std::string(key_safe_sn)));
    });
    return found ? std::move(*found) : std::nullopt;
  }
  std::optional<std::string> zenoh_serial_at(std::string_view address) override {
    auto found = rt::block_in_place([&] { return client::zenoh_serial_at(address, kZenohProbeWait); });
    return found ? std::move(*found) : std::nullopt;
  }
  // The token task runs on the SDK's background runtime: the call names no device.
  std::optional<SharingTask> start_node_token(std::string_view key_safe_sn) override {
    return sharing::start_node_token([] { return client::zenoh::init_zenoh_session(); }, std::string(key_safe_sn),
                                     hub_runtime_handle());
  }
  std::optional<SharingTask> start_router_node_token(std::string_view key_safe_sn,
                                                     const std::shared_ptr<client::ClientDevice>& device) override {
    const auto* backend = client::zenoh_backend_of(device->backend());
    if (backend == nullptr || !backend->proxy().session) return std::nullopt;
    client::zenoh::SharedSession router = backend->proxy().session;
    if (router->mode() != client::zenoh::WhatAmI::Router) return std::nullopt;
    auto source = [router]() -> asio::awaitable<std::expected<client::zenoh::SharedSession, client::ClientError>> {
      co_return router;
    };
    return sharing::start_node_token(std::move(source), std::string(key_safe_sn), hub_runtime_handle());
  }
  std::optional<BridgeTask> start_device_bridge(std::string_view,
                                                const std::shared_ptr<client::ClientDevice>& device) override {
    auto [tx, rx] = rt::oneshot::channel<std::monostate>();
    auto signal = std::make_shared<ShutdownSignal>(std::move(tx));
    auto task = client::spawn_task(
        *device, client::zenoh::bridge_supervisor_task(device->serial_number(), device, std::move(rx)));
    return BridgeTask{[signal] { signal->send(); }, std::move(task)};
  }
  std::optional<rt::JoinHandle<void>> start_bridge_watcher(SdkManager& manager, std::string_view name,
                                                           const std::shared_ptr<client::ClientDevice>& device,
                                                           std::uint64_t liveness_timeout_ms,
                                                           std::uint32_t priority) override {
    auto context = watcher_context(manager, name, device);
    context->liveness_timeout_ms = liveness_timeout_ms;
    context->priority = priority;
    return client::spawn_task(*device, sharing::bridge_watcher_task(std::move(context)));
  }
  std::optional<rt::JoinHandle<void>> start_disconnect_watcher(
      SdkManager& manager, std::string_view name, const std::shared_ptr<client::ClientDevice>& device) override {
    return client::spawn_task(*device, sharing::disconnect_watcher_task(watcher_context(manager, name, device)));
  }

 private:
  static std::shared_ptr<sharing::WatcherContext> watcher_context(SdkManager& manager, std::string_view name,
                                                                  const std::shared_ptr<client::ClientDevice>& device) {
    auto context = std::make_shared<sharing::WatcherContext>();
    context->sn = device->serial_number();
    context->name = std::string(name);
    context->device = device;
    context->env = sharing::process_sharing_env(manager);
    return context;
  }
};

}  // namespace

std::shared_ptr<SharedDeviceRoutes> zenoh_shared_routes() {
  static const auto instance = std::make_shared<ZenohRoutes>();
  return instance;
}

}  // namespace zarn::sdk
