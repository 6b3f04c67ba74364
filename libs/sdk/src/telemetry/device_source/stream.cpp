// The per-device telemetry tasks (stream.hpp).

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "telemetry/device_source/stream.hpp"

#include "telemetry/device_source/mtbf.hpp"
#include "telemetry/device_source/reassemble.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/telemetry/config.hpp"
#include "zarn/sdk/telemetry/context.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"

namespace zarn::sdk::telemetry::device_source {
namespace {

// The connection that started the watch still owns the device's context.
bool owns(std::string_view sn, std::uint64_t generation) {
  const auto ctx = lookup_device_context(sn);
  return ctx && ctx->registration_seq == generation && !ctx->close_reported;
}

// Kept out of the coroutines: their frames then hold no temporaries of these calls.
void handle_hms_frame(const std::string& sn, std::uint64_t generation, const std::vector<std::uint8_t>& bytes) {
  auto frame = core::deserialize_postcard<core::schemas::HmsCodesFrame>(bytes);
  if (!frame) {
    rt::log::debug(kTarget, "[telemetry] hms_codes 帧解码失败 ({} 字节): {}", bytes.size(),
                   core::to_string(frame.error()));
    return;
  }
  if (auto report = mtbf_update(sn, generation, *frame); report && device_telemetry_enabled()) {
    emit_mtbf_report(std::move(*report), sn);
  }
}

void log_attached(std::uint32_t version) {
  rt::log::debug(kTarget, "[telemetry] 设备埋点已挂载 contract=v{} 上报={}", version,
                 device_telemetry_enabled() ? "云端" : "关闭, 事件只进日志");
}

}  // namespace

asio::awaitable<void> device_event_stream_task(Device device) {
  // A named callable: GCC 12 destroys a temporary lambda inside a co_await expression twice.
  auto open = [device] { return open_device_telemetry(device); };
  auto opened = co_await on_blocking_pool(std::move(open));
  if (!opened || !*opened) {
    rt::log::debug(kTarget, "[telemetry] 设备无埋点能力或订阅失败, 本层停用");
    co_return;
  }
  TelemetryStream& source = **opened;
  log_attached(source.capability);
  auto& stream = source.stream;
  co_await event_stream_loop([&stream] { return stream.recv(); }, source.serial_number);
}

asio::awaitable<void> event_stream_loop(FrameSource next, std::string sn) {
  EventReassembler reassembler(default_event_contract());
  std::uint64_t records = 0, reported = 0;
  for (;;) {
    auto message = co_await next();
    if (!message) {
      if (message.error().kind == client::ClientError::Kind::Lagged) {
        const std::size_t cleared = clear_incomplete_slots(reassembler);
        rt::log::warn(kTarget, "[telemetry] 埋点事件流落后丢 {} 包, 清掉 {} 个未凑满的槽后继续", message.error().count,
                      cleared);
        continue;
      }
      break;
    }
    const auto result = process_event_packet(**message, reassembler, sn);
    records += result.records;
    reported += result.reported;
  }
  rt::log::debug(kTarget, "[telemetry] 设备埋点流结束, 收 {} 条报 {} 条 丢 {}", records, reported,
                 debug_text(reassembler.counts()));
}

asio::awaitable<void> mtbf_watch_task(Device device, std::uint8_t family, std::uint64_t generation) {
  // The error-code log opened the stream at registration, before this task could: joined with the frames it
  // still holds, so that a fault in the connection's first frame is reported too.
  auto subscribe = [device] { return device_subscribe_raw(device, "hms_codes", true); };
  auto subscribed = co_await on_blocking_pool(std::move(subscribe));
  if (!subscribed) {
    rt::log::debug(kTarget, "[telemetry] MTBF 挂载任务启动失败: {}", subscribed.error().to_string());
    co_return;
  }
  if (!*subscribed) {
    rt::log::debug(kTarget, "[telemetry] hms_codes 订阅失败, MTBF 停用: {}", subscribed->error().to_string());
    co_return;
  }
  const std::string sn = device.client_device()->serial_number();
  if (!owns(sn, generation)) co_return;
  mtbf_start(sn, generation, family);
  // The context may have changed while the entry was made: a later connection's entry is never touched.
  if (!owns(sn, generation)) {
    mtbf_stop(sn, generation);
    co_return;
  }
  auto& stream = **subscribed;
  co_await mtbf_frame_loop([&stream] { return stream.recv(); }, sn, generation);
}

asio::awaitable<void> mtbf_frame_loop(FrameSource next, std::string sn, std::uint64_t generation) {
  for (;;) {
    auto message = co_await next();
    if (!message) {
      if (message.error().kind == client::ClientError::Kind::Lagged) {
        rt::log::warn(kTarget, "[telemetry] hms_codes 流落后丢 {} 帧, MTBF 继续收", message.error().count);
        continue;
      }
      co_return;  // the entry stays for the close's final report
    }
    handle_hms_frame(sn, generation, **message);
  }
}

void start_device_telemetry(const Device& device) {
  if (!telemetry_initialized()) return;
  const DeviceType type = device.type_code();
  auto runtime = client::runtime_handle(*device.client_device());
  if ((type == kDeviceZh2 || type == kDeviceGlove) && device.resource_info("hms_codes")) {
    const std::uint8_t family = type == kDeviceGlove ? kFamilyGlove : kFamilyHand2;
    const auto ctx = lookup_device_context(device.client_device()->serial_number());
    rt::spawn(runtime, mtbf_watch_task(device, family, ctx ? ctx->registration_seq : 0));
  }
  rt::spawn(runtime, device_event_stream_task(device));
}

}  // namespace zarn::sdk::telemetry::device_source
