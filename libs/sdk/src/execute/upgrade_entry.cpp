// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "execute/upgrade_entry.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zarn/nlohmann_json.hpp>

#include "execute/entry_steps.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/execute/upgrade_protocol.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::sdk {
namespace {

using detail::kUpgradeEntryTarget;

std::expected<Bytes, std::string> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  Bytes out;
  std::uint8_t buffer[64 * 1024];
  errno = 0;
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    out.insert(out.end(), buffer, buffer + n);
    if (n < sizeof buffer) break;
  }
  // A directory opens, and fails on the first read.
  if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno != 0 ? errno : EIO)));
  return out;
}

asio::awaitable<std::expected<Bytes, SdkError>> read_firmware_file(std::string path) {
  auto read = [path] { return read_whole_file(path); };
  auto joined = co_await on_blocking_pool(std::move(read));
  std::string why;
  if (!joined) {
    why = joined.error().to_string();
  } else if (!*joined) {
    why = (*joined).error();
  } else {
    co_return std::move(**joined);
  }
  co_return std::unexpected(SdkError::internal(fmt::format("Failed to read firmware file '{}': {}", path, why)));
}

// ---- the pre-upgrade export: logged only, the upgrade goes on whatever it does ----

namespace ds = telemetry::device_source;

std::string_view skip_reason_text(ds::ExportSkipReason reason) {
  switch (reason) {
    case ds::ExportSkipReason::TelemetryNotInitialized: return "埋点引擎未初始化";
    case ds::ExportSkipReason::UploadDisabled: return "上报开关关闭";
    case ds::ExportSkipReason::NoCapability: return "设备无埋点能力";
  }
  return "埋点引擎未初始化";
}

void log_export_outcome(const ds::ExportOutcome& outcome) {
  if (const auto* done = std::get_if<ds::ExportDone>(&outcome)) {
    const auto& s = done->stats;
    rt::log::info(kUpgradeEntryTarget,
                  "[telemetry] 升级前导出完成: ring {} 字节 {} 帧, 重组 {} 个事件, 上报 {} 条, {} 次往返, 快照重来 {} 次, 耗时 {} ms",
                  s.byte_count, s.frames, s.events, s.reported, s.round_trips, s.snapshot_retries, s.elapsed_ms);
    if (s.malformed_frames != 0 || s.unimportant_frames != 0) {
      rt::log::warn(kUpgradeEntryTarget, "[telemetry] 升级前导出跳过 {} 个坏帧, {} 个未标重要位的帧", s.malformed_frames,
                    s.unimportant_frames);
    }
  } else if (const auto* skipped = std::get_if<ds::ExportSkipped>(&outcome)) {
    rt::log::debug(kUpgradeEntryTarget, "[telemetry] 升级前导出跳过: {}", skip_reason_text(skipped->reason));
  } else if (const auto* failed = std::get_if<ds::ExportFailed>(&outcome)) {
    const auto& s = failed->stats;
    rt::log::warn(kUpgradeEntryTarget, "[telemetry] 升级前导出失败, 升级照常: {} (已拉 {} 帧, {} 次往返, {} ms)",
                  failed->error.message(), s.frames, s.round_trips, s.elapsed_ms);
  }
}

std::string outcome_text(const std::expected<ds::ExportOutcome, rt::JoinError>& joined) {
  if (!joined) return joined.error().to_string();
  if (const auto* failed = std::get_if<ds::ExportFailed>(&*joined)) return failed->error.message();
  if (const auto* skipped = std::get_if<ds::ExportSkipped>(&*joined)) return std::string(skip_reason_text(skipped->reason));
  return "done";
}

asio::awaitable<void> export_before_upgrade(const Device& device, const UpgradeRunOptions& options) {
  if (!options.export_telemetry) co_return;
  // Shared with the job: a job given up on still reads the flag.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto job = rt::spawn_blocking([fn = options.export_telemetry, device, cancel] { return fn(device, *cancel); });
  auto r = co_await rt::select_biased(job.on_join(), rt::on_sleep(std::chrono::milliseconds(options.export_limit_ms)));
  if (r.index() == 0) {
    auto& joined = std::get<0>(r);
    if (!joined) {
      rt::log::warn(kUpgradeEntryTarget, "[telemetry] 升级前导出线程异常退出, 升级照常: {}", joined.error().to_string());
    } else {
      log_export_outcome(*joined);
    }
    co_return;
  }
  cancel->store(true);
  auto late = co_await job.join();
  rt::log::warn(kUpgradeEntryTarget, "[telemetry] 升级前导出超过 {} s 未完成, 已取消并等它退出, 升级照常: {}",
                static_cast<double>(options.export_limit_ms) / 1000.0, outcome_text(late));
}

// ---- parameters ----

UpgradeParams read_upgrade_params(const TypedFields& params) {
  return {typed_param<std::uint32_t>(params, "slave_bitmap", "u32", typed_value_as_u32),
          typed_param<bool>(params, "upgrade_self", "bool", typed_value_as_bool),
          typed_param<std::uint16_t>(params, "device_type", "u16", typed_value_as_u16)};
}

std::optional<std::uint64_t> run_chunk_size(const Device& device) {
  if (client::zenoh_backend_of(device.client_device()->backend()) == nullptr) return std::nullopt;
  return zenoh_chunk_size(std::getenv("ZARN_ZENOH_CHUNK"));
}

asio::awaitable<std::expected<UpgradeVersions, SdkError>> run_joint_upgrade(const ExecutorContext& ctx,
                                                                            const UpgradeRunOptions& options) {
  if (auto present = check_upgrade_resources(ctx.device); !present) co_return std::unexpected(present.error());
  auto lock = acquire_upgrade_lock(ctx.device);
  if (!lock) co_return std::unexpected(std::move(lock.error()));

  const TypedValue* path_value = typed_fields_find(ctx.params, "file_path");
  const auto path = path_value ? typed_value_as_string(*path_value) : std::nullopt;
  if (!path) co_return std::unexpected(SdkError::internal("Missing required parameter 'file_path' (String)"));
  auto read = read_firmware_file(*path);
  auto image = co_await std::move(read);
  if (!image) co_return std::unexpected(std::move(image.error()));

  auto exported = export_before_upgrade(ctx.device, options);
  co_await std::move(exported);

  const UpgradeParams params = read_upgrade_params(ctx.params);
  const UpgradeRunSetup setup{run_chunk_size(ctx.device), &options, upgrade_progress_adapter(ctx.feedback)};
  const auto info = ctx.device.client_device()->device_info();
  if (info && static_cast<std::uint8_t>(info->device_type) == kDeviceZh2) {
    auto bundle = run_bundle_upgrade(ctx.device, std::move(*image), params, setup);
    co_return co_await std::move(bundle);
  }
  auto simple = run_simple_upgrade(ctx.device, std::move(*image), setup);
  co_return co_await std::move(simple);
}

std::string result_json(const UpgradeVersions& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (v.before) j["version_before"] = *v.before;
  if (v.after) j["version_after"] = *v.after;
  j["duration_ms"] = v.duration_ms;
  return j.dump();
}

}  // namespace

ConnectCloseReport::~ConnectCloseReport() {
  if (!armed_) return;
  if (auto runtime = rt::Runtime::current()) (void)connect_close_telemetry(*runtime, serial_, 1);
}

asio::awaitable<void> ConnectCloseReport::report(bool failed) {
  armed_ = false;
  auto runtime = rt::Runtime::current();
  if (!runtime) co_return;
  auto job = connect_close_telemetry(*runtime, serial_, failed ? 1 : 0);
  (void)co_await job.join();
}

telemetry::device_source::ExportOutcome default_telemetry_export(const Device& device, const std::atomic<bool>& cancel) {
  const auto gate = telemetry::device_telemetry_gate();
  return ds::export_device_telemetry(device, cancel, gate.engine_initialized, gate.device_enabled);
}

std::uint64_t zenoh_chunk_size(const char* text) {
  if (text == nullptr) return kZenohDefaultChunk;
  const std::string_view s(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc{} && end == s.data() + s.size() && value != 0) return value;
  rt::log::warn(kUpgradeEntryTarget, "ZARN_ZENOH_CHUNK='{}' is not a chunk size, using {}", s, kZenohDefaultChunk);
  return kZenohDefaultChunk;
}

ExecuteRun upgrade_entry(ExecutorContext ctx, UpgradeRunOptions options) {
  ConnectCloseReport close_report(ctx.device.client_device()->serial_number());
  auto flow = run_joint_upgrade(ctx, options);
  auto result = co_await std::move(flow);
  auto report = close_report.report(!result.has_value());
  co_await std::move(report);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return ExecuteResponse::completed("upgrade", result_json(*result));
}

}  // namespace zarn::sdk
