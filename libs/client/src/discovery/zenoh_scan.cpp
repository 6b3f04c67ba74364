#include "zarn/client/discovery/zenoh_scan.hpp"

#include "zarn/client/discovery/records.hpp"
#include "zarn/client/discovery/scan.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

// g++ 12 reports Asio's coroutine frames (aligned_new paired with their own delete) as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zarn::client {
namespace {

constexpr auto kLivelinessTimeout = std::chrono::seconds(3);

}  // namespace

std::expected<std::shared_ptr<rt::Runtime>, rt::RuntimeError> build_zenoh_scan_runtime() {
  rt::RuntimeOptions o;
  o.workers = 1;
  o.thread_name = "zenoh-scan";
  return rt::Runtime::multi_thread(std::move(o));
}

asio::awaitable<std::vector<DiscoveryRecord>> scan_zenoh() {
  auto session = co_await zenoh::init_zenoh_session();
  if (!session) {
    rt::log::debug(kDiscoveryLogTarget, "scan_zenoh: zenoh session unavailable: {}", session.error().to_string());
    co_return std::vector<DiscoveryRecord>{};
  }
  auto replies = (*session)->liveliness_get(zenoh::kDeviceScanKeyExpr, kLivelinessTimeout);
  if (!replies) {
    rt::log::warn(kDiscoveryLogTarget, "scan_zenoh: liveliness get failed: {}", replies.error().to_string());
    co_return std::vector<DiscoveryRecord>{};
  }
  std::vector<DiscoveryRecord> records;
  const auto deadline = rt::deadline_after(kLivelinessTimeout);
  for (;;) {
    auto reply = co_await rt::with_deadline(deadline, replies->recv());
    if (!reply || !*reply) break;  // the time is up, or every token has answered
    if (!(*reply)->result) continue;
    if (auto sn = zenoh::serial_from_alive_key((*reply)->result->key_expr)) records.push_back(zenoh_record(std::string(*sn)));
  }
  co_return records;
}

std::vector<DiscoveryRecord> zenoh_scan_thread() {
  auto runtime = build_zenoh_scan_runtime();
  if (!runtime) {
    rt::log::warn(kDiscoveryLogTarget, "scan_zenoh: failed to build runtime: {}", rt::to_string(runtime.error()));
    return {};
  }
  auto records = (*runtime)->block_on(scan_zenoh());
  (*runtime)->shutdown(std::chrono::milliseconds(1000));
  return records;
}

}  // namespace zarn::client
