// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The bundle upgrade of a ZH2 hand: which nodes it covers, a check that they are on the bus, the target handed to
// the device, then the shared erase, transfer and processing steps, a node failure named by its nodes.
#include <algorithm>
#include <chrono>

#include "device/raw_access.hpp"
#include "execute/upgrade_entry.hpp"
#include "execute/upgrade_log.hpp"
#include "zarn/client/manager/async_set.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/device/convenience.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
using detail::kUpgradeEntryTarget;
using detail::kUpgradeJointTarget;
constexpr std::string_view kTargetPath = "bundle_upgrade_control";
constexpr auto kDeviceReadLimit = 2s;

// f on the blocking pool, waited for at most `limit`; none when it did not end in time or could not run. A job
// given up on runs to its end unobserved.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> blocking_within(rt::Duration limit, F f) {
  auto job = rt::spawn_blocking(std::move(f));
  auto r = co_await rt::select_biased(job.on_join(), rt::on_sleep(limit));
  if (r.index() != 0) co_return std::nullopt;
  auto& joined = std::get<0>(r);
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

struct NodeSelection {
  std::uint32_t bitmap = 0;
  std::string_view label;
};

NodeSelection choose_bitmap(const Device& device, std::optional<std::uint32_t> given) {
  if (given) return {*given, "explicit param"};
  const auto listing = list_all_resources(device);
  const bool capable = std::ranges::any_of(listing, [](const ResourceInfo& r) { return r.name == "full_hand_upgrade"; });
  if (capable) return {kMagicNodeBitmap, "magic bitmap (device capable)"};
  return {kDefaultNodeBitmap, "default bitmap (joints only)"};
}

// The selected nodes that node_online does not show; a device that cannot tell is let through.
asio::awaitable<std::expected<void, SdkError>> preflight(const Device& device, std::uint32_t bitmap) {
  auto read = [device] { return read_node_online(device); };
  auto online = co_await blocking_within(kDeviceReadLimit, std::move(read));
  if (!online || !*online) {
    const std::string why = !online ? "timed out after 2s" : (*online).error().to_string();
    rt::log::warn(kUpgradeJointTarget, "node_online unavailable, skipping preflight: {}", why);
    co_return std::expected<void, SdkError>{};
  }
  const std::uint32_t mask = **online;
  // The all-nodes value selects the joints and whatever tactile modules the device has: the joints must be there.
  const std::uint32_t selected = bitmap == kMagicNodeBitmap ? kDefaultNodeBitmap : bitmap;
  const std::uint32_t offline = selected & ~mask;
  if (offline != 0) {
    const auto count = std::popcount(offline);
    const std::string names = node_list(offline);
    rt::log::error(kUpgradeJointTarget, "Preflight: {} selected node(s) offline: {} (online=0x{:08X})", count, names,
                   mask);
    co_return std::unexpected(SdkError::node_offline(fmt::format(
        "upgrade aborted: {} node(s) offline: {}; check the node connection or exclude it with slave_bitmap", count,
        names)));
  }
  rt::log::info(kUpgradeJointTarget, "Preflight: all selected nodes online (online=0x{:08X})", mask);
  co_return std::expected<void, SdkError>{};
}

// Why the device refused the target, as its upgrade status tells it.
asio::awaitable<SdkError> target_rejection(const UpgradeContext& context) {
  std::optional<std::uint16_t> code;
  if (context.device) {
    auto read = [device = *context.device] { return read_upgrade_status(device); };
    auto bytes = co_await blocking_within(kDeviceReadLimit, std::move(read));
    if (bytes && *bytes) {
      auto status = core::deserialize_postcard<core::schemas::UpgradeStatusResponse>(**bytes);
      if (status && status->error_code && *status->error_code != 0) code = status->error_code;
    }
  }
  if (!code) co_return SdkError::internal("device rejected upgrade target (no reason reported)");
  co_return SdkError::internal(fmt::format("device rejected upgrade target: {}", upgrade_error_description(code)));
}

asio::awaitable<std::expected<void, SdkError>> set_bundle_target(UpgradeContext& context,
                                                                 const BundleUpgradeTarget& target) {
  report_progress(context, UpgradeState::Preparing, 1, "Setting bundle upgrade target...");
  if (!context.device) co_return std::unexpected(SdkError::disconnected());
  const Device device = *context.device;
  auto call = client::set_encoded_call_async(*device.client_device(), std::string(kTargetPath),
                                             bundle_target_payload(target));
  auto reply = co_await std::move(call);
  if (reply && bundle_reply_accepted(*reply)) {
    rt::log::info(kUpgradeJointTarget, "Bundle upgrade target set: device_type=0x{:04X}, bitmap=0x{:08X}, upgrade_self={}",
                  target.device_type, target.bitmap, target.upgrade_self);
    co_return std::expected<void, SdkError>{};
  }
  if (reply) {
    rt::log::warn(kUpgradeJointTarget, "bundle_upgrade_control reply not accepted: {}",
                  std::string(reply->begin(), reply->end()));
  } else {
    // A refusal is told by the device's status, never by the text ("Server error: N").
    const client::ClientError& error = reply.error();
    if (error.kind != client::ClientError::Kind::Protocol || error.status == core::StatusCode::Success) {
      co_return std::unexpected(detail::sdk_error_from_client(error, kTargetPath));
    }
    rt::log::warn(kUpgradeJointTarget, "bundle_upgrade_control SET rejected by device: {}", error.text);
  }
  auto rejection = target_rejection(context);
  co_return std::unexpected(co_await std::move(rejection));
}

// A node failure (code 12) told with the nodes that failed, when the device names them.
asio::awaitable<SdkError> with_failed_nodes(const UpgradeContext& context, SdkError error) {
  if (context.last_error_code != 12 || !context.device || error.kind != SdkErrorKind::Internal) co_return error;
  auto read = [device = *context.device] { return read_slave_upgrade_error(device); };
  auto table = co_await blocking_within(kDeviceReadLimit, std::move(read));
  if (!table || !*table) co_return error;
  const auto failed = failed_node_list(**table);
  if (!failed || failed->empty()) co_return error;
  co_return SdkError::internal(fmt::format("{}; failed nodes: {}", error.text, *failed));
}

}  // namespace

asio::awaitable<std::expected<UpgradeVersions, SdkError>> run_bundle_upgrade(const Device& device,
                                                                             std::vector<std::uint8_t> image,
                                                                             const UpgradeParams& params,
                                                                             const UpgradeRunSetup& setup) {
  UpgradeContext context = upgrade_context_default_bitmap(device);
  auto prepare = prepare_upgrade_context(context, setup, true, kDeviceZh2);
  co_await std::move(prepare);

  const NodeSelection nodes = choose_bitmap(device, params.slave_bitmap);
  rt::log::info(kUpgradeEntryTarget, "Full-hand upgrade: bitmap=0x{:08X} ({})", nodes.bitmap, nodes.label);
  const BundleUpgradeTarget target{params.device_type.value_or(0), nodes.bitmap, params.upgrade_self.value_or(true)};
  context.bundle_target = target;

  context.start_upgrade_timer();
  emit_upgrade_phase(context, UpgradePhase::Preparing);
  report_progress(context, UpgradeState::Preparing, 0, "Preparing...");
  if (image.empty()) co_return std::unexpected(SdkError::internal("Firmware data is empty"));
  rt::log::info(kUpgradeJointTarget, "Starting joint upgrade for {} ({}), firmware size: {} bytes",
                context.device_name, context.serial_number, image.size());

  if (target.bitmap != 0) {
    if (!context.device) co_return std::unexpected(SdkError::disconnected());
    report_progress(context, UpgradeState::Preparing, 1, "Checking joint status...");
    auto check = preflight(*context.device, target.bitmap);
    auto checked = co_await std::move(check);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto set = set_bundle_target(context, target);
  auto targeted = co_await std::move(set);
  if (!targeted) co_return std::unexpected(std::move(targeted.error()));

  report_progress(context, UpgradeState::Preparing, 2, fmt::format("Firmware size: {} bytes", image.size()));
  auto transfer = transfer_image(context, image);
  auto reboot = co_await std::move(transfer);
  if (!reboot) {
    auto enrich = with_failed_nodes(context, std::move(reboot.error()));
    co_return std::unexpected(co_await std::move(enrich));
  }
  auto finish = finish_upgrade(context, *reboot, kUpgradeJointTarget, "Joint upgrade");
  co_return co_await std::move(finish);
}

}  // namespace zarn::sdk
