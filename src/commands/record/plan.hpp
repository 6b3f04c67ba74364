#pragma once
// `record teleop` before anything is recorded: which glove and which ZH2 hand take part (from one scan, by
// --glove / --hand, automatically, or by the operator's choice), and the teleoperation plan: a fixed list of
// device and global topics, each checked against what the devices offer and registered in the recorder's
// configuration, with the run manifest's description of each channel.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/output_mode.hpp"
#include "console/prompt.hpp"
#include "error/error.hpp"
#include "report/device.hpp"
#include "report/recording.hpp"
#include "zarn/recording/config.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/resource_info.hpp"

namespace zarn::sdk {
class SdkManager;
}

namespace zarn::cli::record {

inline constexpr std::string_view kGloveTypeName = "zarn_glove";
inline constexpr std::string_view kHandTypeName = "zarn_hand_2";

struct TeleopSerials {
  std::string glove;
  std::string hand;
};

// The glove (prompt "Select a Glove"), then the hand ("Select a Hand 2"); the first error ends it.
std::expected<TeleopSerials, Error> pick_teleop_devices(OutputMode mode, std::span<const report::DiscoveredDevice> scan,
                                                        const std::optional<std::string>& glove_sn,
                                                        const std::optional<std::string>& hand_sn,
                                                        const console::PromptIo& io = {});
// The serial number of the one device of that type the scan and the options leave.
std::expected<std::string, Error> select_teleop_devices(OutputMode mode, std::span<const report::DiscoveredDevice> scan,
                                                        std::string_view type_name, const std::optional<std::string>& sn,
                                                        std::string_view prompt, const console::PromptIo& io = {});

// The attached pair a teleoperation recording runs on.
struct TeleopPair {
  sdk::Device glove;
  sdk::Device hand;
};

// A device as the plan sees it: its serial number and the resources the SDK lists for it.
struct PlanDevice {
  std::string sn;
  std::vector<sdk::ResourceInfo> resources;
};

struct TeleopPlan {
  recording::RecorderConfig config;
  std::vector<report::ManifestChannel> channels;  // one per configured channel, same order
  std::vector<std::string> warnings;
  std::string preset = "teleop";
};

// From the SDK: the devices' resource lists and the manager's global resources.
std::expected<TeleopPlan, Error> build_teleop_channel_plan(sdk::SdkManager& manager, const TeleopPair& pair,
                                                           bool skip_optional);
// The same over resource lists already read.
std::expected<TeleopPlan, Error> build_teleop_channel_plan(const PlanDevice& glove, const PlanDevice& hand,
                                                           const std::vector<sdk::ResourceInfo>& global,
                                                           bool skip_optional);
// One device channel "/{sn}/{path}", registered and described; "required topic '{}' is unavailable on {}" when the
// device lacks the path or the flag (can_pub when published, else can_sub).
std::expected<void, Error> add_device_channel(TeleopPlan& plan, const PlanDevice& device, std::string_view path,
                                              bool required, bool published);
// "{names} is unavailable; the recording will be partial"
std::string unavailable_channels_warning(const std::vector<std::string>& names);

report::ManifestDevice describe_manifest_device(const sdk::Device& device);
// The same from what a device record holds; the firmware text is left out when empty.
report::ManifestDevice describe_manifest_device(std::string_view sn, std::uint16_t type_code,
                                                const std::optional<std::string>& firmware_version);

// The MCAP topics of the required channels and the paths of the optional ones, in plan order.
std::vector<std::string> required_topics(const TeleopPlan& plan);
std::vector<std::string> optional_paths(const TeleopPlan& plan);

}  // namespace zarn::cli::record
