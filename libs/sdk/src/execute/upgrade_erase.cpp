// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/sdk/execute/upgrade_erase.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/chrono.h>

#include "device/raw_access.hpp"
#include "execute/upgrade_log.hpp"
#include "zarn/client/manager/async_set.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/execute/upgrade_reconnect.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
using core::schemas::UpgradeStateInner;
using core::schemas::UpgradeStatusResponse;
constexpr std::string_view kControlPath = "upgrade_control";

std::uint8_t percent_of(std::uint8_t base, std::uint8_t progress, float factor) {
  return static_cast<std::uint8_t>(
      std::clamp(static_cast<float>(base) + static_cast<float>(progress) * factor, 0.0f, 255.0f));
}

// The status stream while it lasts: once it has ended, waits only pass their time.
struct StatusStream {
  client::RawStream stream;
  bool open = true;

  // A frame, or none when the stream ended (then `open` is false) or the slice passed.
  asio::awaitable<std::optional<UpgradeStatusResponse>> next(rt::Duration slice) {
    if (!open) {
      co_await rt::sleep(slice);
      co_return std::nullopt;
    }
    auto r = co_await rt::select_biased(stream.on_recv(), rt::on_sleep(slice));
    if (r.index() != 0) co_return std::nullopt;
    co_return take(std::get<0>(r));
  }

  std::optional<UpgradeStatusResponse> take(const std::expected<client::StreamMessage, client::ClientError>& message) {
    if (!message) {
      // A lag loses frames only; any other error ends the stream.
      open = message.error().kind == client::ClientError::Kind::Lagged;
      return std::nullopt;
    }
    if (!*message) return std::nullopt;
    auto status = core::deserialize_postcard<UpgradeStatusResponse>(**message);
    if (!status) return std::nullopt;
    return *status;
  }
};

rt::Duration remaining(std::chrono::steady_clock::time_point deadline) {
  return std::max<rt::Duration>(deadline - std::chrono::steady_clock::now(), rt::Duration::zero());
}

SdkError preparation_failed(const UpgradeStatusResponse& status) {
  return SdkError::internal(fmt::format("Device preparation failed: {}", upgrade_error_description(status.error_code)));
}

// After the reconnect: the status pushed by the new subscription decides.
asio::awaitable<std::expected<void, SdkError>> wait_ready_after_reconnect(UpgradeContext& context,
                                                                          StatusStream& stream,
                                                                          std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = co_await stream.next(std::min<rt::Duration>(remaining(deadline), 500ms));
    if (!status) continue;
    rt::log::info(detail::kUpgradeBaseTarget, "Status update via subscription: {}, progress: {}", upgrade_state_inner_name(status->state),
              status->progress);
    switch (status->state) {
      case UpgradeStateInner::Idle:
        rt::log::warn(detail::kUpgradeBaseTarget, "Device reset to Idle, treating as ready");
        co_return std::expected<void, SdkError>{};
      case UpgradeStateInner::Erasing:
        report_progress(context, UpgradeState::Preparing, percent_of(7, status->progress, 0.02f),
                        fmt::format("Still preparing {}%", status->progress));
        break;
      case UpgradeStateInner::Failed: co_return std::unexpected(preparation_failed(*status));
      case UpgradeStateInner::Ready:
        rt::log::info(detail::kUpgradeBaseTarget, "Device ready");
        report_progress(context, UpgradeState::Preparing, 9, "Device ready");
        co_return std::expected<void, SdkError>{};
      default: break;
    }
  }
  co_return std::unexpected(SdkError::operation_timeout());
}

asio::awaitable<std::expected<void, SdkError>> erase_reconnect(UpgradeContext& context, std::chrono::steady_clock::time_point deadline) {
  rt::log::info(detail::kUpgradeBaseTarget, "Reconnecting to device {} after erase disconnect", context.device_name);
  auto cleanup = rt::spawn(remove_stale_connection(context, context.device_name));
  auto cleaned = co_await rt::select_biased(cleanup.on_join(), rt::on_deadline(deadline));
  if (cleaned.index() != 0) co_return std::unexpected(SdkError::operation_timeout());
  if (auto& joined = std::get<0>(cleaned); !joined) {
    rt::log::warn(detail::kUpgradeBaseTarget, "Old connection cleanup task failed during erase: {}", joined.error().to_string());
  }

  std::optional<Device> device;
  while (!device) {
    const auto pause = std::min<rt::Duration>(remaining(deadline), 500ms);
    if (pause <= rt::Duration::zero()) co_return std::unexpected(SdkError::operation_timeout());
    co_await rt::sleep(pause);
    // Given the manager, not the context: an attempt given up on runs on after the phase has ended.
    auto attempt = rt::spawn(
        reconnect_attempt(context.sdk_manager(), context.serial_number, context.device_name, false, context.address));
    auto r = co_await rt::select_biased(attempt.on_join(), rt::on_deadline(deadline));
    if (r.index() != 0) {
      cleanup_timed_out_reconnect(context, context.device_name, std::move(attempt));
      co_return std::unexpected(SdkError::operation_timeout());
    }
    auto& joined = std::get<0>(r);
    if (!joined) {
      rt::log::warn(detail::kUpgradeBaseTarget, "reconnect blocking task join error: {}", joined.error().to_string());
      continue;
    }
    device = std::move(*joined);
  }
  rt::log::info(detail::kUpgradeBaseTarget, "Reconnected to device {} after erase", context.device_name);
  context.device = *device;
  report_progress(context, UpgradeState::Preparing, 7, "Waiting for device ready...");
  auto subscribed = device_subscribe_raw(*device, "upgrade_status");
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  rt::log::info(detail::kUpgradeBaseTarget, "Re-subscribed to upgrade/status, waiting for immediate status push");
  StatusStream stream{std::move(*subscribed)};
  co_return co_await wait_ready_after_reconnect(context, stream, deadline);
}

}  // namespace

asio::awaitable<std::expected<void, SdkError>> erase_phase(UpgradeContext& context, std::uint32_t total_size) {
  rt::log::info(detail::kUpgradeBaseTarget, "Starting erase phase, total_size={}", total_size);
  report_progress(context, UpgradeState::Preparing, 3, "Initializing device...");
  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  const Device device = *context.device;
  auto subscribed = device_subscribe_raw(device, "upgrade_status");
  if (!subscribed) co_return std::unexpected(std::move(subscribed.error()));
  rt::log::info(detail::kUpgradeBaseTarget, "Subscribed to upgrade/status for erase phase");
  StatusStream stream{std::move(*subscribed)};
  const auto started = std::chrono::steady_clock::now();

  // Subscribed before the prepare: a device whose erase drops the session may do so while the confirmation is
  // awaited, and that disconnect must not be missed.
  auto events = context.sdk_manager().subscribe_manager_events();
  const core::schemas::UpgradeControlRequest prepare{core::schemas::UpgradeAction::Prepare, total_size};
  std::string path(kControlPath);
  auto sent = co_await client::set_postcard_async(*device.client_device(), std::move(path), prepare);
  if (!sent) co_return std::unexpected(detail::sdk_error_from_client(sent.error(), kControlPath));
  rt::log::info(detail::kUpgradeBaseTarget, "Sent prepare command, waiting for Erasing state...");
  report_progress(context, UpgradeState::Preparing, 4, "Device preparing...");

  bool confirmed = false;
  for (const auto until = std::chrono::steady_clock::now() + 2s; !confirmed && std::chrono::steady_clock::now() < until;) {
    auto status = co_await stream.next(100ms);
    confirmed = status && status->state == UpgradeStateInner::Erasing;
  }
  if (confirmed) {
    report_progress(context, UpgradeState::Preparing, 5, "Device preparing...");
  } else {
    rt::log::warn(detail::kUpgradeBaseTarget, "Did not receive Erasing confirmation, assuming erase started");
  }

  const auto limit = std::chrono::milliseconds(context.settings.erase_reconnect_timeout_ms);
  if (limit > std::chrono::steady_clock::time_point::max() - started) {
    co_return std::unexpected(SdkError::invalid_config("erase_reconnect_timeout_ms exceeds the supported duration"));
  }
  const auto deadline = started + limit;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      rt::log::error(detail::kUpgradeBaseTarget, "Erase phase timeout after {}", limit);
      co_return std::unexpected(SdkError::operation_timeout());
    }
    std::optional<UpgradeStatusResponse> status;
    std::optional<client::ConnectionEvent> event;
    if (stream.open) {
      auto r = co_await rt::select_biased(stream.stream.on_recv(), events.on_recv(), rt::on_sleep(100ms));
      if (r.index() == 0) status = stream.take(std::get<0>(r));
      if (r.index() == 1 && std::get<1>(r)) event = std::move(*std::get<1>(r));
    } else {
      auto r = co_await rt::select_biased(events.on_recv(), rt::on_sleep(100ms));
      if (r.index() == 0 && std::get<0>(r)) event = std::move(*std::get<0>(r));
    }
    if (event) {
      if (event->kind != client::ConnectionEvent::Kind::Disconnected || event->alias != context.device_name) continue;
      rt::log::info(detail::kUpgradeBaseTarget, "Device disconnected during erase: {}", client::debug_name(event->reason));
      report_progress(context, UpgradeState::Preparing, 6, "Reconnecting...");
      auto reconnected = co_await erase_reconnect(context, deadline);
      if (!reconnected && reconnected.error().kind == SdkErrorKind::OperationTimeout) {
        rt::log::error(detail::kUpgradeBaseTarget, "Erase phase timeout after {}", limit);
      }
      co_return reconnected;
    }
    if (!status) continue;
    rt::log::info(detail::kUpgradeBaseTarget, "Erase phase status: {}, progress: {}", upgrade_state_inner_name(status->state),
              status->progress);
    switch (status->state) {
      case UpgradeStateInner::Erasing:
        report_progress(context, UpgradeState::Preparing, percent_of(5, status->progress, 0.03f),
                        fmt::format("Device preparing {}%", status->progress));
        break;
      case UpgradeStateInner::Failed:
        rt::log::error(detail::kUpgradeBaseTarget, "Device erase failed: {}", upgrade_error_description(status->error_code));
        co_return std::unexpected(preparation_failed(*status));
      case UpgradeStateInner::Ready:
        rt::log::info(detail::kUpgradeBaseTarget, "Device ready (erase complete)");
        report_progress(context, UpgradeState::Preparing, 9, "Device ready");
        co_return std::expected<void, SdkError>{};
      default: break;
    }
  }
}

void cleanup_timed_out_reconnect(const UpgradeContext& context, std::string device_name,
                                 rt::JoinHandle<std::optional<Device>> attempt) {
  auto* manager = &context.sdk_manager();
  auto task = [](SdkManager* manager, std::string name,
                 rt::JoinHandle<std::optional<Device>> attempt) -> asio::awaitable<void> {
    auto joined = co_await attempt.join();
    if (!joined) {
      rt::log::warn(detail::kUpgradeBaseTarget, "timed-out reconnect task join error: {}", joined.error().to_string());
      co_return;
    }
    if (!*joined) co_return;
    auto record = (*joined)->client_device();
    auto drop = [manager, name, record] { return manager->disconnect_if_current(name, record); };
    auto dropped = co_await on_blocking_pool(std::move(drop));
    if (!dropped) {
      rt::log::warn(detail::kUpgradeBaseTarget, "timed-out reconnect cleanup task join error for device {}: {}", name,
                dropped.error().to_string());
    } else if (!*dropped) {
      rt::log::warn(detail::kUpgradeBaseTarget, "Failed to clean up timed-out reconnect for device {}: {}", name, dropped->error().to_string());
    } else if (**dropped) {
      rt::log::info(detail::kUpgradeBaseTarget, "Cleaned up timed-out reconnect for device {}", name);
    } else {
      rt::log::info(detail::kUpgradeBaseTarget,
                "Skipped timed-out reconnect cleanup for device {} because the alias now maps to a newer connection",
                name);
    }
  };
  (void)rt::spawn(task(manager, std::move(device_name), std::move(attempt)));
}

}  // namespace zarn::sdk
