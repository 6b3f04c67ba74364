#pragma once
// The firmware-upgrade exchange: the control request (resource "upgrade_control"), the data request
// with one chunk of the image (resource "upgrade/data") and the device's raw upgrade status
// (resource "upgrade/status"). Written by hand rather than generated, so they carry the texts that
// their JSON Schemas show, and their type paths lie outside the generated modules.

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

enum class UpgradeAction : std::uint8_t { None, Prepare, Cancel };

template <>
struct Schema<UpgradeAction> {
  static constexpr TypeInfo info{
      .name = "UpgradeAction",
      .module = "upgrade",
      .path = "zarn_core::schemas::upgrade::UpgradeAction",
      .description = "升级控制动作",
  };
  static constexpr std::array variants = {
      Variant{"None", "无操作"},
      Variant{"Prepare", "准备升级（擦除 Flash）"},
      Variant{"Cancel", "取消升级"},
  };
};

// The raw protocol-level states; `Erasing` and `Ready` are internal and not shown to users as such.
enum class UpgradeStateInner : std::uint8_t {
  Idle,
  Receiving,
  Upgrading,
  Rebooting,
  Failed,
  Erasing,
  Ready,
  Completed
};

template <>
struct Schema<UpgradeStateInner> {
  static constexpr TypeInfo info{
      .name = "UpgradeStateInner",
      .module = "upgrade",
      .path = "zarn_core::schemas::upgrade::UpgradeStateInner",
      .description =
          "升级状态（协议层原始状态）\n\n"
          "设备端与 SDK 端通信使用的原始状态枚举。 包含内部状态（如 Erasing、Ready），不直接暴露给最终用户。\n\n"
          "**注意**：用户层请使用 `zarn_sdk::execute::UpgradeState`。",
  };
  static constexpr std::array variants = {
      Variant{"Idle", "空闲，未在升级"},
      Variant{"Receiving", "接收数据中"},
      Variant{"Upgrading", "升级中（写入、校验）"},
      Variant{"Rebooting", "写入完成，即将重启"},
      Variant{"Failed", "升级失败"},
      Variant{"Erasing", "正在擦除 Flash（内部状态，不对用户暴露）"},
      Variant{"Ready", "擦除完成，准备接收数据（内部状态，不对用户暴露）"},
      Variant{"Completed", "Upgrade completed without reboot (e.g. all targets version-matched)"},
  };
};

struct UpgradeDataRequest {
  std::uint32_t total_size = 0;  // may be missing from JSON (then 0); always on the wire
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> data;
  bool is_last = false;

  friend bool operator==(const UpgradeDataRequest&, const UpgradeDataRequest&) = default;
};

template <>
struct Schema<UpgradeDataRequest> {
  using T = UpgradeDataRequest;
  static constexpr TypeInfo info{
      .name = "UpgradeDataRequest",
      .module = "upgrade",
      .id = 0x0107,
      .path = "zarn_core::schemas::upgrade::UpgradeDataRequest",
      .description =
          "升级数据请求 - SET /upgrade/data\n\n"
          "SDK 侧使用，发送固件分片到设备。\n\n"
          "- `total_size`: 固件总大小（首次请求时必填，即 offset 为 0 时；后续请求可为 0）\n"
          "- `offset`: 数据在固件中的偏移量\n"
          "- `data`: 固件数据分片\n"
          "- `is_last`: 是否是最后一个分片\n\n"
          "# 示例\n\n"
          "```cpp\n"
          "// 100 KB 固件的第一个分片\n"
          "UpgradeDataRequest req{.total_size = 102400, .offset = 0, .data = first_chunk, .is_last = false};\n"
          "std::vector<std::uint8_t> wire;\n"
          "serialize_postcard(req, wire);\n"
          "```",
  };
  static constexpr auto fields = FieldList{
      field("total_size", &T::total_size,
            {.description = "固件总大小（首次请求时必填，后续请求可为 0）", .has_default = true}),
      field("offset", &T::offset, {.description = "数据在固件中的偏移量"}),
      field("data", &T::data, {.description = "固件数据分片"}),
      field("is_last", &T::is_last, {.description = "是否是最后一个分片"}),
  };
};

struct UpgradeStatusResponse {
  UpgradeStateInner state = UpgradeStateInner::Idle;
  std::uint8_t progress = 0;
  std::optional<std::uint16_t> error_code;  // set only when `state` is Failed

  friend bool operator==(const UpgradeStatusResponse&, const UpgradeStatusResponse&) = default;
};

template <>
struct Schema<UpgradeStatusResponse> {
  using T = UpgradeStatusResponse;
  static constexpr TypeInfo info{
      .name = "UpgradeStatusResponse",
      .module = "upgrade",
      .id = 0x0108,
      .path = "zarn_core::schemas::upgrade::UpgradeStatusResponse",
      .description =
          "升级状态响应 - GET/SUB /upgrade/status\n\n"
          "从设备获取的升级状态信息。\n\n"
          "- `state`: 升级状态\n"
          "- `progress`: 进度百分比 (0-100)\n"
          "- `error_code`: 错误码（仅当 state 为 Failed 时有值）",
  };
  static constexpr auto fields = FieldList{
      field("state", &T::state, {.description = "升级状态"}),
      field("progress", &T::progress, {.description = "进度百分比 (0-100)"}),
      field("error_code", &T::error_code,
            {.description = "错误码（仅当 state 为 Failed 时有值）。 该字段始终序列化：wire "
                            "格式需要完整的可选值编码（0 表示无值，1 后跟错误码）。"}),
  };
};

struct UpgradeControlRequest {
  UpgradeAction action = UpgradeAction::None;
  std::uint32_t total_size = 0;  // required with Prepare

  friend bool operator==(const UpgradeControlRequest&, const UpgradeControlRequest&) = default;
};

template <>
struct Schema<UpgradeControlRequest> {
  using T = UpgradeControlRequest;
  static constexpr TypeInfo info{
      .name = "UpgradeControlRequest",
      .module = "upgrade",
      .id = 0x0109,
      .path = "zarn_core::schemas::upgrade::UpgradeControlRequest",
      .description = "升级控制请求 - SET /upgrade_control\n\nSDK 侧使用，发送升级控制指令到设备。",
  };
  static constexpr auto fields = FieldList{
      field("action", &T::action, {.description = "控制动作"}),
      field("total_size", &T::total_size, {.description = "固件总大小（Prepare 时必填）"}),
  };
};

// The device's polling tolerance (resource "upgrade_capability"), read raw: a nested type, no schema id.
struct UpgradeCapability {
  std::uint16_t version = 0;
  std::uint32_t max_poll_failures = 0;

  friend bool operator==(const UpgradeCapability&, const UpgradeCapability&) = default;
};

template <>
struct Schema<UpgradeCapability> {
  using T = UpgradeCapability;
  static constexpr TypeInfo info{
      .name = "UpgradeCapability",
      .module = "upgrade",
      .path = "zarn_core::schemas::upgrade::UpgradeCapability",
      .description = "Upgrade capability - GET /upgrade_capability\n\nHow many failed status polls the device tolerates.",
  };
  static constexpr auto fields = FieldList{
      field("version", &T::version, {.description = "Capability record version"}),
      field("max_poll_failures", &T::max_poll_failures,
            {.description = "Consecutive failed status polls before the host assumes a reboot"}),
  };
};

}  // namespace zarn::core::schemas

ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeCapability)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeAction)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeStateInner)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeDataRequest)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeStatusResponse)
ZARN_SCHEMA_EXTERN(zarn::core::schemas::UpgradeControlRequest)
