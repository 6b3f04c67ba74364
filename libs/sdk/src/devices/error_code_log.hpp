#pragma once
// The device error-code logs of gloves and ZH2 hands: each connected device's task turns the changes of its
// "hms_codes" frames into state lines (to the diagnostic records and to the process-wide error_codes.log), a short
// summary for the terminal, and every tenth frame a reminder of what is still active. This header holds what the
// two families share: the texts, the diff of active codes, the emitters and the file writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/core/health_codes.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::sdk::error_codes {

inline constexpr std::string_view kTarget = "zarn_sdk::error_codes";
inline constexpr std::string_view kFileOnlyTarget = "zarn_sdk::error_codes::file_only";
inline constexpr std::string_view kTerminalOnlyTarget = "zarn_sdk::error_codes::terminal_only";
inline constexpr std::string_view kGloveTarget = "zarn_sdk::devices::zarn_glove::error_code_log";
inline constexpr std::string_view kHand2Target = "zarn_sdk::devices::zarn_hand_2::error_code_log";

// The family byte the code texts carry.
enum class Family : std::uint8_t { Hand2 = 0x01, Glove = 0x11 };

// ---- Texts ---------------------------------------------------------------------------------------------
std::string format_error_text(Family family, std::uint8_t component, std::uint16_t code);  // "11-20-0102"
// "E-11-20/21-0102"; the components as given (callers sort them).
std::string format_grouped_error_code(Family family, std::span<const std::uint8_t> components, std::uint16_t code);
// "uptime+12.005s" below 10^15 us, else RFC 3339 UTC with milliseconds, "<n>us" when no date can hold it.
std::string format_error_time(std::uint64_t us);
std::string glove_component_label(std::uint8_t id);        // the component's name, or "MODULE_<id>"
std::string glove_component_description(std::uint8_t id);  // its description, or "Module <id>"
std::string hand2_node_label(std::uint8_t node);           // "SBOARD", "F0S1" ... "F4S5", "NODE_<n>"
std::string hand2_node_description(std::uint8_t node);     // "thumb_cmc_flex (F0S1)", ...
std::string component_label(Family family, std::uint8_t id);
std::string component_description(Family family, std::uint8_t id);

const core::HmsCodeInfo* code_info(Family family, std::uint16_t code);
// Warning for the catalog severity "Warning"; error for any other and for unknown codes.
rt::log::Level code_level(const core::HmsCodeInfo* info);

// ---- Active codes ----------------------------------------------------------------------------------------
using CodePair = std::pair<std::uint8_t, std::uint16_t>;  // (component id, code)
using ActiveSet = std::set<CodePair>;                      // ordered by component, then code; never code 0

struct CodeChange {
  bool activated = false;  // else cleared
  CodePair pair;
  friend bool operator==(const CodeChange&, const CodeChange&) = default;
};

struct ActiveDiff {
  ActiveSet active;
  std::vector<CodeChange> changes;  // every cleared change before every activated one
};

// With truncation handling, a frame of `bound` pairs or more is taken as cut off after its last pair: an old pair
// that would sort after it (lower code, or the same code on a higher component) stays active silently.
ActiveDiff diff_active_codes(const ActiveSet& active, std::span<const CodePair> pairs, bool truncation,
                             std::size_t bound);

// ---- Events --------------------------------------------------------------------------------------------
struct ErrorEvent {
  enum class Kind : std::uint8_t {
    Attached,
    HistoryEntry,          // glove
    HistoryFull,           // glove: `count` = overflow
    Activated,
    Cleared,
    TableFull,             // glove: `count` = missed
    BeforePowerOff,        // ZH2
    Missed,                // ZH2: `count` = missed
    BeforePowerOffMissed,  // ZH2: `count` = before_power_off_missed
  };
  Kind kind = Kind::Attached;
  CodePair pair{};
  std::uint32_t count = 0;
  core::schemas::HmsErrorHistoryEntry history{};  // HistoryEntry
  // Attached: the frame's counters.
  std::uint32_t power_on_total_s = 0, power_on_s = 0, fault_free_sec = 0, last_fall_s = 0;
  bool fault_rising = false;
};

// One task's memory between frames.
struct ErrorCodeState {
  ActiveSet active;
  std::uint32_t frames = 0;
  bool attached = false;
  std::vector<ErrorEvent> pending;  // glove: history events waiting for the first frame
};

// The glove's history as pending events: one per entry with a code, then HistoryFull when it overflowed.
std::vector<ErrorEvent> glove_history_events(const core::schemas::HmsErrorHistory& history);
std::vector<ErrorEvent> glove_error_events(ErrorCodeState& state, const core::schemas::HmsCodesFrame& frame);
std::vector<ErrorEvent> hand2_error_events(ErrorCodeState& state, const core::schemas::HmsCodesFrame& frame);

// The lines of a frame's events, its terminal summary, and (frame counter a multiple of 10) the reminder.
void emit_error_events(Family family, std::string_view sn, std::span<const ErrorEvent> events);
void summarize_error_events(Family family, std::string_view sn, std::span<const ErrorEvent> events);
void log_still_active(Family family, std::string_view sn, const ActiveSet& active);

// ---- The file ------------------------------------------------------------------------------------------
inline constexpr std::uint64_t kRotateBytes = 52'428'800;
inline constexpr std::size_t kQueueLines = 256;

// "<home>/.zarn/logs/error_codes.log".
std::filesystem::path error_codes_file();
// One line (line feed included) appended under the ".lock" file's advisory lock, after rotating to ".1" when the
// file would grow past kRotateBytes. Failures lose the line only.
void append_error_code_line(const std::filesystem::path& file, std::string_view line);
// A record at `level` (file_only target when `to_file`, else the plain one), and the file line
// "[<local time> <LEVEL> zarn_sdk] <line>" offered to the process-wide writer without waiting. False when the
// writer's queue was full (or it could not start) and the file line was dropped.
bool emit_error_code_line(bool to_file, rt::log::Level level, std::string_view line);

// ---- Start ---------------------------------------------------------------------------------------------
// For a glove or a ZH2 that advertises "hms_codes": the family's task, detached, on the device's runtime.
void start_error_code_log(std::string_view name, const Device& device);
// One received "hms_codes" payload: its lines, summary and (every tenth decoded frame) reminder; a payload that
// does not decode is a warning and counts for nothing.
void handle_error_code_frame(Family family, const std::string& sn, ErrorCodeState& state,
                             const std::vector<std::uint8_t>& bytes);

// ---- For other SDK modules -----------------------------------------------------------------------------
// The device's error-code log under `name` (start_error_code_log).
void log_device_error_codes(std::string_view name, const Device& device);
// One display name per byte: glove_component_description / hand2_node_description.
std::vector<std::string> bytes_to_glove_component_names(std::span<const std::uint8_t> components);
std::vector<std::string> bytes_to_hand_component_names(std::span<const std::uint8_t> components);

}  // namespace zarn::sdk::error_codes
