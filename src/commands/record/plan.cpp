#include "commands/record/plan.hpp"

#include <algorithm>

#include "device/device_type.hpp"
#include "device/select.hpp"
#include "zarn/sdk/manager/global_resources.hpp"

namespace zarn::cli::record {
namespace {

using recording::ChannelConfig;
using recording::ChannelScope;

template <class T>
std::expected<void, Error> registered(std::expected<void, T> r) {
  if (!r) return std::unexpected(Error(r.error().to_string()));
  return {};
}

std::string plan_joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

const sdk::ResourceInfo* find_resource(const std::vector<sdk::ResourceInfo>& list, std::string_view name, bool pub) {
  for (const auto& r : list) {
    if (r.name == name && (pub ? r.can_pub : r.can_sub)) return &r;
  }
  return nullptr;
}

std::expected<void, Error> add_global_channel(TeleopPlan& plan, const std::vector<sdk::ResourceInfo>& global,
                                              std::string_view path) {
  const auto* entry = find_resource(global, path, false);
  if (entry == nullptr) return std::unexpected(Error("required global topic '" + std::string(path) + "' is unavailable"));
  const std::string topic = "/" + std::string(path);
  auto done = registered(recording::validate_device_channel(
      plan.config, ChannelConfig{.topic = topic, .source_path = std::string(path), .device_sn = std::nullopt,
                                 .expected_rate_hz = 0, .schema_id = entry->schema_id, .scope = ChannelScope::Global}));
  if (!done) return done;
  plan.channels.push_back({.name = topic, .path = std::string(path), .source = "subscribe", .scope = "global",
                           .schema_id = entry->schema_id, .required = true});
  return {};
}

PlanDevice plan_device(const sdk::Device& device) {
  return {.sn = device.client_device()->serial_number(), .resources = device.list_resources(false)};
}

}  // namespace

std::expected<std::string, Error> select_teleop_devices(OutputMode mode, std::span<const report::DiscoveredDevice> scan,
                                                        std::string_view type_name, const std::optional<std::string>& sn,
                                                        std::string_view prompt, const console::PromptIo& io) {
  std::vector<report::DiscoveredDevice> kept;
  for (const auto& row : scan) {
    if (row.device_type == type_name) kept.push_back(row);
  }
  if (sn) {
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& row) { return row.sn == *sn; })) return *sn;
    return std::unexpected(Error(std::string(type_name) + " '" + *sn + "' was not found in the active device scan"));
  }
  if (kept.empty()) {
    return std::unexpected(Error("no active teleoperation session found: missing " + std::string(type_name)));
  }
  const bool interactive = console::is_interactive(mode, io);
  if (kept.size() == 1) {
    if (interactive) device::announce_single_device(prompt, kept.front(), io);
    return kept.front().sn;
  }
  if (!interactive) {
    std::vector<std::string> serials;
    for (const auto& row : kept) serials.push_back(row.sn);
    const std::string_view option = type_name == kGloveTypeName ? "--glove" : "--hand";
    return std::unexpected(Error("multiple " + std::string(type_name) + " devices found: " +
                                 plan_joined(serials, ", ") + "; specify one with `" + std::string(option) + " <SN>`"));
  }
  auto chosen = device::select_device(mode, kept, device::SelectOptions{.prompt = std::string(prompt)}, io);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->kind != device::DeviceSelection::Kind::Selected || chosen->device == nullptr) {
    return std::unexpected(Error(SelectionCancelled{}));
  }
  return chosen->device->sn;
}

std::expected<TeleopSerials, Error> pick_teleop_devices(OutputMode mode, std::span<const report::DiscoveredDevice> scan,
                                                        const std::optional<std::string>& glove_sn,
                                                        const std::optional<std::string>& hand_sn,
                                                        const console::PromptIo& io) {
  auto glove = select_teleop_devices(mode, scan, kGloveTypeName, glove_sn, "Select a Glove", io);
  if (!glove) return std::unexpected(glove.error());
  auto hand = select_teleop_devices(mode, scan, kHandTypeName, hand_sn, "Select a Hand 2", io);
  if (!hand) return std::unexpected(hand.error());
  return TeleopSerials{std::move(*glove), std::move(*hand)};
}

std::expected<void, Error> add_device_channel(TeleopPlan& plan, const PlanDevice& device, std::string_view path,
                                              bool required, bool published) {
  const auto* entry = find_resource(device.resources, path, published);
  if (entry == nullptr) {
    return std::unexpected(Error("required topic '" + std::string(path) + "' is unavailable on " + device.sn));
  }
  const std::string topic = "/" + device.sn + "/" + std::string(path);
  ChannelConfig channel{.topic = topic, .source_path = std::string(path), .device_sn = device.sn,
                        .expected_rate_hz = 0, .schema_id = entry->schema_id, .scope = ChannelScope::Device};
  auto done = registered(published ? recording::validate_published_channel(plan.config, std::move(channel))
                                   : recording::validate_device_channel(plan.config, std::move(channel)));
  if (!done) return done;
  plan.channels.push_back({.name = topic, .path = std::string(path),
                           .source = published ? "published_observation" : "subscribe", .scope = "device",
                           .schema_id = entry->schema_id, .required = required});
  return {};
}

std::expected<TeleopPlan, Error> build_teleop_channel_plan(const PlanDevice& glove, const PlanDevice& hand,
                                                           const std::vector<sdk::ResourceInfo>& global,
                                                           bool skip_optional) {
  TeleopPlan plan;
  plan.config.chunk_size = 4194304;
  plan.config.compression = recording::RecordingCompression::Lz4;
  for (std::string_view path : {"emf_poses", "hand_skeleton"}) {
    if (auto ok = add_device_channel(plan, glove, path, true, false); !ok) return std::unexpected(ok.error());
  }
  for (std::string_view path : {"tf", "tf_static"}) {
    if (auto ok = add_global_channel(plan, global, path); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = add_device_channel(plan, hand, "joint_command", true, true); !ok) return std::unexpected(ok.error());
  if (auto ok = add_device_channel(plan, hand, "joint_states", true, false); !ok) return std::unexpected(ok.error());
  if (!skip_optional) {
    if (find_resource(hand.resources, "joint_diagnostics", false) != nullptr) {
      if (auto ok = add_device_channel(plan, hand, "joint_diagnostics", false, false); !ok) {
        return std::unexpected(ok.error());
      }
    } else {
      plan.warnings.push_back(unavailable_channels_warning({"joint_diagnostics"}));
    }
  }
  return plan;
}

std::expected<TeleopPlan, Error> build_teleop_channel_plan(sdk::SdkManager& manager, const TeleopPair& pair,
                                                           bool skip_optional) {
  return build_teleop_channel_plan(plan_device(pair.glove), plan_device(pair.hand), sdk::list_global_resources(manager),
                                   skip_optional);
}

std::string unavailable_channels_warning(const std::vector<std::string>& names) {
  return plan_joined(names, ", ") + " is unavailable; the recording will be partial";
}

report::ManifestDevice describe_manifest_device(std::string_view sn, std::uint16_t type_code,
                                                const std::optional<std::string>& firmware_version) {
  const std::string side = sdk::handedness_from_serial(sn);
  return {.sn = std::string(sn),
          .device_type = std::string(device::device_type_name(type_code)),
          .firmware_version = firmware_version && !firmware_version->empty() ? firmware_version : std::nullopt,
          .handedness = side.empty() ? std::nullopt : std::optional<std::string>(side)};
}

report::ManifestDevice describe_manifest_device(const sdk::Device& device) {
  const auto& info = device.client_device()->device_info();
  return describe_manifest_device(device.client_device()->serial_number(), device.type_code(),
                                  info ? std::optional<std::string>(info->firmware_version) : std::nullopt);
}

std::vector<std::string> required_topics(const TeleopPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.channels) {
    if (c.required) out.push_back(c.name);
  }
  return out;
}

std::vector<std::string> optional_paths(const TeleopPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.channels) {
    if (!c.required) out.push_back(c.path);
  }
  return out;
}

}  // namespace zarn::cli::record
