#include "zarn/client/manager/zenoh_connect.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/device_identity.hpp"
#include "zarn/client/manager/device_manager.hpp"
#include "zarn/client/zenoh/bridge/query.hpp"
#include "zarn/client/zenoh/capability/reader.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/core/utf8.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kZenohConnectTarget = "zarn_client::manager";
constexpr std::uint64_t kQueryLimitMs = 1500;
constexpr auto kSummaryPause = 1s + 500ms;
constexpr std::uint32_t kPageRetries = 3;
constexpr auto kRuntimeShutdown = 3s;
constexpr std::size_t kConnectWorkers = 1;

std::unexpected<ClientError> connect_protocol_error(std::string text) {
  return std::unexpected(ClientError::with_text(ClientError::Kind::Protocol, std::move(text)));
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

struct OpenedSession {
  std::shared_ptr<zenoh::Session> session;
  bool client_attach = false;
};

std::expected<OpenedSession, ClientError> open_session(rt::Runtime& runtime, const ZenohConnectRequest& r) {
  if (!r.connect_endpoints) {
    auto shared = runtime.block_on(zenoh::init_zenoh_session());
    if (!shared) return connect_protocol_error("Zenoh session init failed: " + shared.error().to_string());
    return OpenedSession{*shared, false};
  }
  zenoh::ZenohOpenRequest open{r.ip, std::string(kZenohListenEndpoint), *r.connect_endpoints, r.key, r.mode, r.flag != 0};
  auto opened = runtime.block_on(zenoh::open_zenoh_session(std::move(open)));
  if (!opened) return connect_protocol_error("Zenoh native connect failed: " + opened.error().to_string());
  if (!opened->attached) {
    // Other processes reach the hand through this router: as a held UDP hand, it takes their reads only.
    const std::string_view refusal = zenoh::kReplyDirectOnly;
    opened->session->keep_single_writer(fmt::format("zarn/{}/", r.key), zenoh::alive_key_expr(r.key),
                                        zenoh::Bytes(refusal.begin(), refusal.end()));
    if (auto locators = opened->session->locators(); !locators.empty()) {
      rt::log::info(kZenohConnectTarget, "native device {}: router listening at {} for cross-process client-attach", r.key,
                    debug_list(locators));
    }
  }
  return OpenedSession{opened->session, opened->attached};
}

// The default-port test takes "udp/<host>:7447" as well; the prefix is not part of the host.
std::string_view without_udp_prefix(std::string_view address) {
  if (address.starts_with("udp/")) address.remove_prefix(4);
  return address;
}

// The address up to its last ':' (the whole address when it has none).
std::string zenoh_endpoint_host(std::string_view address) {
  const std::string_view bare = without_udp_prefix(address);
  const auto colon = bare.rfind(':');
  return std::string(colon == std::string_view::npos ? bare : bare.substr(0, colon));
}

ClientError proxy_error(const zenoh::ZenohProxyError& e) {
  ClientError out = ClientError::with_text(ClientError::Kind::Protocol, e.to_string());
  out.device_fault = e.kind == zenoh::ZenohProxyError::Kind::Refused;
  return out;
}

// Everything after the runtime: any failure leaves the caller to shut the runtime down.
std::expected<ZenohConnectOutcome, ClientError> connect_on(const rt::RuntimeHandle& runtime, ZenohConnectRequest& r) {
  auto opened = open_session(*runtime, r);
  if (!opened) return std::unexpected(std::move(opened.error()));
  zenoh::ZenohProxy proxy = zenoh::zenoh_proxy_new(opened->session, r.key);

  zenoh::ZenohProxy summary_proxy = proxy;
  summary_proxy.policy = RetryPolicy::fixed(kQueryLimitMs);
  summary_proxy.retries = 0;
  const auto deadline = rt::TimePoint(std::chrono::steady_clock::now()) + r.summary_deadline;
  auto summary = zenoh::zenoh_proxy_negotiate_capabilities(summary_proxy, deadline, kSummaryPause);
  if (!summary) {
    auto failed = connect_protocol_error("Failed to get Zenoh capabilities: " + summary.error().to_string());
    // A hand that keeps silent over a session with it alone is at fault itself; through a router, the router may be.
    failed.error().device_fault = !opened->client_attach && r.connect_endpoints && !r.connect_endpoints->empty();
    return failed;
  }

  zenoh::ZenohProxy page_proxy = proxy;
  page_proxy.policy = RetryPolicy::fixed(kQueryLimitMs);
  page_proxy.retries = kPageRetries;
  const std::string capability_key = zenoh::capability_key_expr(proxy.sn);
  zenoh::CapabilitySource source;
  // The summary is fetched once, above; the reader only takes its replies apart.
  source.summary = [&](std::string_view) -> std::expected<std::vector<zenoh::PageBytes>, ClientError> {
    return std::move(*summary);
  };
  source.page = [&](std::string_view parameters) -> std::expected<zenoh::PageBytes, ClientError> {
    auto page = zenoh::zenoh_proxy_query(page_proxy, fmt::format("{}?{}", capability_key, parameters), "capability page");
    if (!page) return std::unexpected(proxy_error(page.error()));
    return std::move(*page);
  };
  auto capability = zenoh::read_zenoh_capability(source);
  if (!capability) return std::unexpected(std::move(capability.error()));
  return ZenohConnectOutcome{std::move(proxy), runtime, std::move(capability->summary), std::move(capability->table),
                             opened->client_attach};
}

}  // namespace

std::expected<ZenohConnectOutcome, ClientError> zenoh_connect_thread(ZenohConnectRequest request) {
  rt::RuntimeOptions o;
  o.thread_name = "zenoh-connect";
  // What runs on it is the connect's own waits, then the device's time sync and one forwarder per stream: one
  // worker serves them, and the time sync, which blocks in place, lends it a stand-in meanwhile. A worker per core
  // would only be threads to start and to wake.
  o.workers = kConnectWorkers;
  auto runtime = rt::Runtime::multi_thread(std::move(o));
  if (!runtime) return connect_protocol_error(fmt::format("Failed to create runtime: {}", rt::to_string(runtime.error())));
  auto outcome = connect_on(*runtime, request);
  // This thread runs no task of the runtime, so it may shut it down here.
  if (!outcome) (*runtime)->shutdown(kRuntimeShutdown);
  return outcome;
}

std::expected<ZenohConnectOutcome, ClientError> run_zenoh_connect_thread(ZenohConnectRequest request) {
  std::promise<std::expected<ZenohConnectOutcome, ClientError>> delivered;
  auto result = delivered.get_future();
  std::thread thread([&delivered, r = std::move(request)]() mutable {
    try {
      delivered.set_value(zenoh_connect_thread(std::move(r)));
    } catch (...) {
      // An exception ends the thread without a value; the caller reports it.
    }
  });
  thread.join();
  if (result.wait_for(0s) != std::future_status::ready) return connect_protocol_error("Zenoh connect thread panicked");
  return result.get();
}

std::expected<std::string, ClientError> zenoh_connect_protocol() {
  const char* value = std::getenv(std::string(kZenohProtoVariable).c_str());
  if (value == nullptr) return "udp";
  const std::string_view given(value);
  if (given == "udp" || given == "tcp") return std::string(given);
  return std::unexpected(ClientError::with_text(
      ClientError::Kind::InvalidConfig,
      fmt::format("{}={} is not a Zenoh protocol zarn connects with: expected udp or tcp (unset: udp)", kZenohProtoVariable,
                  core::is_utf8(given) ? fmt::format("'{}'", given) : std::string("(not UTF-8)"))));
}

namespace {

// What answers at a device's own endpoint: the zid of its session and the serial number its token names.
struct ProbeAnswer {
  std::string zid;
  std::optional<std::string> serial;
};

// A short session of its own to the address's endpoint, closed again; none when nothing answers within `wait`.
std::optional<ProbeAnswer> probe_zenoh_device(std::string_view address, std::chrono::milliseconds wait) {
  auto protocol = zenoh_connect_protocol();
  if (!protocol) return std::nullopt;
  auto endpoints = zenoh_connect_endpoints(address, *protocol);
  if (!endpoints || endpoints->empty()) return std::nullopt;
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "zenoh-probe";
  auto runtime = rt::Runtime::multi_thread(std::move(o));
  if (!runtime) return std::nullopt;
  auto found = (*runtime)->block_on([](std::vector<std::string> endpoints,
                                       std::chrono::milliseconds wait) -> asio::awaitable<std::optional<ProbeAnswer>> {
    auto config = zenoh::build_router_mode_config(std::nullopt, endpoints, false);
    if (!config) co_return std::nullopt;
    auto session = co_await rt::with_timeout(wait, zenoh::open_session_with_timeout(std::move(*config)));
    if (!session || !*session) co_return std::nullopt;
    const auto& s = **session;
    const auto peers = s->peers();
    if (peers.empty()) {
      s->close();
      co_return std::nullopt;
    }
    ProbeAnswer answer{peers.front(), std::nullopt};
    if (auto replies = s->liveliness_get(zenoh::kDeviceScanKeyExpr)) {
      auto first = co_await rt::with_timeout(wait, replies->recv());
      if (first && *first && (*first)->result) {
        if (auto sn = zenoh::serial_from_alive_key((*first)->result->key_expr)) answer.serial = std::string(*sn);
      }
    }
    s->close();
    co_return answer;
  }(std::move(*endpoints), wait));
  (*runtime)->shutdown(kRuntimeShutdown);
  return found;
}

}  // namespace

std::optional<std::string> zenoh_serial_at(std::string_view address, std::chrono::milliseconds wait) {
  auto answer = probe_zenoh_device(address, wait);
  if (!answer) return std::nullopt;
  return answer->serial;
}

bool zenoh_device_restarted(const ClientDevice& device, std::chrono::milliseconds wait) {
  const auto* backend = zenoh_backend_of(device.backend());
  const auto& info = device.device_info();
  if (backend == nullptr || !device.zenoh_default_port() || !info || !info->ip || !backend->proxy().session) return false;
  auto answer = probe_zenoh_device(*info->ip + ":" + std::to_string(zenoh::kZenohDefaultPort), wait);
  if (!answer) return false;  // nothing answers there: the lease tells
  const auto peers = backend->proxy().session->peers();
  return std::ranges::find(peers, answer->zid) == peers.end();
}

std::optional<std::vector<std::string>> zenoh_connect_endpoints(std::optional<std::string_view> address,
                                                                std::string_view protocol) {
  if (!address) return std::nullopt;
  if (!zenoh::is_default_zenoh_udp_endpoint(*address)) return std::vector<std::string>{};
  if (protocol == "udp") return std::vector<std::string>{fmt::format("udp/{}:7447", zenoh_endpoint_host(*address))};
  return std::vector<std::string>{fmt::format("{}/{}", protocol, without_udp_prefix(*address))};
}

std::expected<std::shared_ptr<ClientDevice>, ClientError> DeviceManager::connect_zenoh(
    std::string_view alias, std::string_view serial_number, std::optional<std::string_view> address, std::uint8_t mode,
    std::optional<std::string_view> ip, std::uint8_t flag, std::chrono::milliseconds summary_deadline) {
  const std::string key = zenoh::sanitize_key_segment(serial_number);
  const bool default_port = zenoh::is_default_zenoh_udp_endpoint(address);
  ZenohConnectRequest request;
  request.key = key;
  auto protocol = zenoh_connect_protocol();
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  request.connect_endpoints = zenoh_connect_endpoints(address, *protocol);
  if (ip) request.ip = std::string(*ip);
  request.mode = mode;
  request.flag = flag;
  request.summary_deadline = summary_deadline;
  auto outcome = run_zenoh_connect_thread(std::move(request));
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  const zenoh::ZenohCapabilityResponse& summary = outcome->summary;
  rt::log::info(kZenohConnectTarget, "Device connect: {}", outcome->client_attach ? "client-attach role" : "router role");
  rt::log::info(kZenohConnectTarget, "capability negotiation: {} resources, device_id=0x{:02X}", outcome->table.resources.size(),
                summary.device_id);
  if (summary.uptime_s) rt::log::info(kZenohConnectTarget, "Device uptime: {}s", *summary.uptime_s);

  // The device's own clock is synchronised only where this process is the device's router.
  auto backend = zenoh_backend_new(std::move(outcome->proxy), std::move(outcome->runtime), !outcome->client_attach,
                                   outcome->table);
  std::string serial = summary.serial_number.empty() ? key : summary.serial_number;
  ClientDevice::Parts parts;
  parts.backend = ZenohDeviceBackend{backend};
  parts.alias = std::string(alias);
  parts.serial_number = serial;
  parts.endpoint = DeviceEndpoint{"zenoh://" + key, serial, std::nullopt, DeviceTransport::Zenoh, 0};
  // A hand reached at its own endpoint has that address; its Zenoh port is no data port of the device protocol.
  std::optional<std::string> hand_ip;
  if (default_port) hand_ip = zenoh_endpoint_host(*address);
  parts.device_info = DeviceInfo{serial, summary.firmware_version, "zarn-proto", std::move(hand_ip), summary.device_id, 0};
  parts.capability = std::move(outcome->table);
  parts.zenoh_default_port = default_port;
  auto device = std::make_shared<ClientDevice>(std::move(parts));

  prefetch_rate_capabilities(*device);
  prefetch_hardware_capability(*device);
  if (auto registered =
          register_alias(alias, device, ConnectionEvent::connected(DeviceTransport::Zenoh, std::string(alias), serial));
      !registered) {
    backend->close();
    return std::unexpected(std::move(registered.error()));
  }
  return device;
}

std::expected<std::shared_ptr<ClientDevice>, ClientError> DeviceManager::connect_zenoh_attach(
    std::string_view alias, std::string_view serial_number) {
  return connect_zenoh(alias, serial_number, std::nullopt, 0, std::nullopt, 1);
}

}  // namespace zarn::client
