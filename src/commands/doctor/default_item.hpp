#pragma once
// The read-only checkup (`zarn doctor` with no item, and the support bundle's diagnosis): host checks, discovery,
// then each reachable device in turn, over a shared connection labelled "doctor", through its type's recipe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command.hpp"
#include "commands/doctor/section.hpp"
#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::sdk {
class Device;
}

namespace zarn::cli::doctor {

// Whether the user named a device (serial number, address or hand).
bool is_target_given(const TargetArgs& t);

struct DefaultItemResult {
  std::vector<zarn::doctor::DiagnosisCheck> host_checks = {};  // software, system, network
  std::vector<DeviceSection> sections = {};  // the discovery group first (when discovery ran), then each device
  std::size_t devices_found = 0;
  bool any_diagnosed = false;  // at least one device's recipe ran to its end
  // When `stop` ended the checkup early: the step it was in, and what it left undone (that step included).
  std::optional<std::string> stopped_during = std::nullopt;
  std::vector<std::string> left_undone = {};
};

struct DefaultItemOptions {
  std::optional<std::string> glove_config = {};  // the glove checks' thresholds as JSON; none: the defaults
  bool telemetry = true;                          // each device check as a usage event
  std::size_t collection_frames = 100;
  std::chrono::milliseconds collection_timeout{30000};  // per topic
  // The tactile frames are kept this far apart, so that the sample spans more than a whole grip and release of
  // the wearer's hand (about 5 s) rather than one moment of it.
  std::chrono::milliseconds tactile_spacing{50};
  std::chrono::milliseconds software_budget{8000};
  // Asked while the host checks run, between devices and while the glove's frames are collected: once it says
  // yes the checkup returns at once, its result partial (the caller stopping is to drop it). None: never stops.
  std::function<bool()> stop = {};
};

std::expected<DefaultItemResult, Error> run_default_item(const CommandEnv& env, const TargetArgs& target,
                                                         const DefaultItemOptions& options = {});

// ---- its parts ----

// Software, system and network checks, each finding without an id given one ("sw_cli", "env_system_os",
// "env_network_eth0", "env_network_summary", ...).
std::vector<zarn::doctor::DiagnosisCheck> collect_host_checks(std::chrono::milliseconds software_budget);
// "env_network_" and the title up to its first " (", digits and lower-case letters kept, upper-case letters
// lowered and every other byte "_" and two hex digits; a title without " (" is a summary: "env_network_summary",
// then "env_network_summary_1", ... by `summary_index`.
std::string network_finding_id(std::string_view title, std::size_t& summary_index);

// An error text as a check's message and hint: the hint is what follows "\n💡 "; an empty text is "unknown error".
std::pair<std::string, std::optional<std::string>> split_error_hint(std::string_view text);

struct RecipeResult {
  std::vector<zarn::doctor::DiagnosisCheck> checks = {};
  bool unsupported = false;  // no recipe exists for the device's type
};
// The one check of a device without a recipe: "recipe", "connect & diagnose", layer access,
// "no diagnostic recipe for device (sn={sn}, device_id=0x{:02x})".
RecipeResult doctor_no_recipe_result(std::string_view sn, std::uint16_t device_id, zarn::doctor::CheckStatus status);

// The glove's two checks, EMF first, over two collections that run together; an invalid configuration gives the
// one "config" check instead; none when `options.stop` said yes amid the collections.
std::vector<zarn::doctor::DiagnosisCheck> run_glove_recipe(const sdk::Device& device, const DefaultItemOptions& options);

}  // namespace zarn::cli::doctor
