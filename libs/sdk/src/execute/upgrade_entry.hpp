#pragma once
// The executor of the operation "upgrade": the resource check, the per-device lock for the whole run, the image
// read, the pre-upgrade telemetry export, the parameters, then the single-device path (every device but the ZH2)
// or the bundle path (a ZH2, whose bundle also covers its joint controllers and tactile modules), and at the end
// the end-of-connection telemetry. The result is the JSON text {"version_before", "version_after", "duration_ms"},
// a version that could not be read left out.
//
//   ScopedExecutorRow row("upgrade", [](ExecutorContext c) { return upgrade_entry(std::move(c), {.tune = fast}); });

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/device_source/export.hpp"
#include "zarn/sdk/execute/executor.hpp"
#include "zarn/sdk/execute/upgrade_context.hpp"

namespace zarn::sdk {

// The chunk size of a Zenoh-shared device when ZARN_ZENOH_CHUNK does not give one.
inline constexpr std::uint64_t kZenohDefaultChunk = 1400;

// The pre-upgrade export: blocking, it must return soon after `cancel` is set.
using TelemetryExportFn = std::function<telemetry::device_source::ExportOutcome(const Device&, const std::atomic<bool>& cancel)>;
// export_device_telemetry with the device-telemetry gate of this process.
telemetry::device_source::ExportOutcome default_telemetry_export(const Device& device, const std::atomic<bool>& cancel);

// What a run may be given besides its executor context; the defaults are the product's.
struct UpgradeRunOptions {
  // Applied to the context's settings once the device's own defaults are in (tests use millisecond waits).
  std::function<void(UpgradeSettings&)> tune;
  SdkManager* manager = nullptr;  // the one reconnects go through; null: the process-wide one
  TelemetryExportFn export_telemetry = default_telemetry_export;
  std::uint64_t export_limit_ms = 60000;
};

// The bundle target's parameters as given (a parameter of another type counts as not given).
struct UpgradeParams {
  std::optional<std::uint32_t> slave_bitmap;
  std::optional<bool> upgrade_self;
  std::optional<std::uint16_t> device_type;
};

// What a successful run reports.
struct UpgradeVersions {
  std::optional<std::string> before, after;
  std::uint64_t duration_ms = 0;
};

// The entry the registry's row runs.
ExecuteRun upgrade_entry(ExecutorContext ctx, UpgradeRunOptions options = {});

// The chunk size ZARN_ZENOH_CHUNK asks for (`text` its value, none when unset): 1400 when it is not a number from
// 1 up, with a WARN naming the text.
std::uint64_t zenoh_chunk_size(const char* text);

// One UpgradeContext set up for a path: the device's defaults, the negotiated tolerance, the run's chunk size and
// tuning, the progress callback.
struct UpgradeRunSetup {
  std::optional<std::uint64_t> chunk_size;  // the Zenoh-shared device's
  const UpgradeRunOptions* options = nullptr;
  UpgradeProgressCallback on_progress;
};
asio::awaitable<void> prepare_upgrade_context(UpgradeContext& context, const UpgradeRunSetup& setup, bool type_known,
                                              std::uint8_t type_code);

// Steps shared by both paths: the version before, the erase with the session's heartbeat-failure limit raised, the
// transfer and the device-processing wait; true when a reboot is expected.
asio::awaitable<std::expected<bool, SdkError>> transfer_image(UpgradeContext& context,
                                                              std::span<const std::uint8_t> image);
// The reboot wait (or the refresh of a device done without one), the version after and the final report; `label`
// begins the INFO line "<label> completed for <device> in <n>ms" under `target`.
asio::awaitable<std::expected<UpgradeVersions, SdkError>> finish_upgrade(UpgradeContext& context, bool reboot,
                                                                         std::string_view target,
                                                                         std::string_view label);

asio::awaitable<std::expected<UpgradeVersions, SdkError>> run_simple_upgrade(const Device& device,
                                                                             std::vector<std::uint8_t> image,
                                                                             const UpgradeRunSetup& setup);
asio::awaitable<std::expected<UpgradeVersions, SdkError>> run_bundle_upgrade(const Device& device,
                                                                             std::vector<std::uint8_t> image,
                                                                             const UpgradeParams& params,
                                                                             const UpgradeRunSetup& setup);

}  // namespace zarn::sdk
