#include "commands/calib/hand_model/glove.hpp"

#include <algorithm>

#include "commands/calib/hand_model/dialogue.hpp"
#include "console/prompt.hpp"
#include "console/spinner.hpp"
#include "console/style.hpp"
#include "device/device_type.hpp"
#include "device/select.hpp"
#include "device/session.hpp"
#include "format/format.hpp"
#include "infra/user_artifacts.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using console::Stream;
constexpr std::uint16_t kGloveType = 1;

HandModelError connection_error(std::string message) {
  return {.kind = HandModelErrorKind::Connection, .message = std::move(message)};
}

// The dialogue's spinner, ended by a line that says how the step went.
class StepLine {
 public:
  explicit StepLine(std::string_view message) : spinner_(false, console::style_cyan(message, Stream::Stderr)) {}
  void finish(const std::string& line) {
    spinner_.finish_and_clear();
    show(console::paint(console::kDimStyle.for_stderr(), "◇") + "  " + line);
  }

 private:
  console::Spinner spinner_;
};

}  // namespace

std::string_view side_word(std::uint8_t hand_side) { return hand_side == 0 ? "left" : "right"; }

Step<TargetArgs> scan_gloves(device::DeviceManager& manager, const TargetArgs& target) {
  if (target.sn || target.address || target.handedness) return target;
  StepLine step("Scanning for Zarn Gloves...");
  auto rows = device::scan_devices(manager);
  if (!rows) {
    step.finish(console::style_red_bold("Device scan failed", Stream::Stderr));
    return std::unexpected(connection_error(rows.error().alternate()));
  }
  step.finish(console::style_dim("Device scan complete", Stream::Stderr));
  std::vector<device::DiscoveredDevice> gloves;
  for (auto& row : *rows) {
    if (row.device_type == device::device_type_name(kGloveType)) gloves.push_back(std::move(row));
  }
  if (gloves.empty()) return std::unexpected(connection_error("no Zarn Glove found; connect a glove and retry"));
  std::ranges::sort(gloves, {}, &device::DiscoveredDevice::sn);
  auto chosen = device::select_device(OutputMode::Human, gloves,
                                      {.prompt = "Available Devices", .extra_item = "Exit", .hide_hints = false});
  if (!chosen) return std::unexpected(output_error(chosen.error().alternate()));
  switch (chosen->kind) {
    case device::DeviceSelection::Kind::ExtraChosen: return Left::Exit;
    case device::DeviceSelection::Kind::Cancelled: return Left::PromptCancelled;
    case device::DeviceSelection::Kind::Selected: break;
  }
  return TargetArgs{.sn = chosen->device->sn, .address = std::nullopt, .handedness = std::nullopt};
}

std::expected<device::DeviceHandle, HandModelError> connect_selected_glove(device::DeviceManager& manager,
                                                                           const TargetArgs& target) {
  StepLine step("Connecting to the selected glove...");
  auto connected = device::connect_device({manager, OutputMode::Human}, target, "cli");
  if (!connected) {
    step.finish(console::style_red_bold("Connection failed", Stream::Stderr));
    return std::unexpected(connection_error(connected.error().alternate()));
  }
  step.finish(console::style_green_bold(
      "Connected to " + format::escape_controls((*connected)->serial_number()), Stream::Stderr));
  return std::move(*connected);
}

std::expected<sdk::UserInfo, HandModelError> device_bound_user(const device::ConnectedDevice& device) {
  const auto user_error = [](std::string message) {
    return std::unexpected(HandModelError{.kind = HandModelErrorKind::User, .message = std::move(message)});
  };
  const sdk::Device* sdk_device = device.sdk();
  if (sdk_device == nullptr || !sdk_device->param_store()) return user_error("the device has no SDK parameter store");
  auto id = sdk_device->param_store()->user();
  if (!id) return user_error(id.error().to_string());
  auto users = sdk::list_users();
  if (!users) return user_error(users.error().to_string());
  for (auto& user : *users) {
    if (user.user_id == *id) return std::move(user);
  }
  return user_error("device is bound to unknown SDK user '" + *id + "'");
}

std::expected<void, HandModelError> check_hand_model_device(const device::ConnectedDevice& device) {
  const auto row = sdk::executor_spec_for_operation("calibrate");
  const auto type = device.device_type_code();
  if (row && (row->device_types.empty() || std::ranges::find(row->device_types, type) != row->device_types.end())) {
    return {};
  }
  return std::unexpected(connection_error("hand model calibration requires a connected Zarn Glove; " +
                                          device.serial_number() + " (" +
                                          std::string(device::device_type_name(type)) + ") does not support it"));
}

std::expected<std::uint8_t, HandModelError> read_calibration_hand_side(const device::ConnectedDevice& device) {
  const sdk::Device* sdk_device = device.sdk();
  if (sdk_device == nullptr) return std::unexpected(connection_error("the device cannot be read"));
  auto text = sdk_device->get_typed<std::string>("hand_side");
  if (!text) return std::unexpected(connection_error(text.error().to_string()));
  if (*text == "left") return std::uint8_t{0};
  if (*text == "right") return std::uint8_t{1};
  return std::unexpected(HandModelError{.kind = HandModelErrorKind::Execution,
                                        .message = "device reported invalid hand_side '" + *text + "'"});
}

void show_selected_device(std::string_view sn, std::uint8_t hand_side) {
  show(note("Selected Device",
            "SN: " + format::escape_controls(sn) + "\nHandedness: " + std::string(side_word(hand_side))));
}

Step<bool> confirm_recalibration(const sdk::UserInfo& user, std::uint8_t hand_side) {
  const auto artifacts = infra::user_artifacts(user);
  if (!(hand_side == 0 ? artifacts.left_hand : artifacts.right_hand)) return true;
  auto answer = console::select_yes_no(
      "Recalibration will overwrite the existing " + std::string(side_word(hand_side)) + "-hand URDF. Continue?",
      "Yes", "No", true);
  if (!answer) return std::unexpected(output_error(answer.error().message));
  if (!*answer) return Left::PromptCancelled;
  if (!**answer) return Left::Exit;
  return true;
}

}  // namespace zarn::cli::calib::hand_model
