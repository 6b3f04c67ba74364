/*
 * Compares each joint's error code in a diagnostics frame with the last code stored for that
 * joint, and logs only the differences. Entries are first reduced to one code per joint, then each
 * reported joint is compared, logged and stored. The caller owns the state and must pass the same
 * one for every frame of a device, or standing faults would be logged again. Node numbering and
 * labels come from the shared ZH2 joint functions.
 */
#include "devices/zarn_hand_2/fault_log.hpp"

#include "devices/zarn_hand_2/handlers.hpp"
#include "zarn/core/health_codes.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::zh2 {
namespace {

namespace log = rt::log;

void log_fault(std::string_view serial, std::size_t joint, std::uint16_t code) {
  const core::HmsCodeInfo* info = core::hand_hms_code_info(code);
  // A code missing from the table is logged as an error; only a known code of severity "Warning"
  // is lowered to a warning.
  const log::Level level = info && info->severity == "Warning" ? log::Level::Warn : log::Level::Error;
  // Leaves before the label and the texts are formatted when nobody listens at this level.
  if (!log::enabled(kFaultLogTarget, level)) return;
  if (!info) {
    log::log(level, kFaultLogTarget,
             "{} {} error=0x{:04X}(Unknown) desc=Unknown device fault code cause=Cause information is unavailable "
             "resolution=Check the device error-code reference or contact technical support with this code "
             "clear_policy=Unknown",
             serial, joint_label(joint), code);
    return;
  }
  log::log(level, kFaultLogTarget, "{} {} error=0x{:04X}({}) desc={} cause={} resolution={} clear_policy={}", serial,
           joint_label(joint), code, info->name, info->title_en, info->description_en, info->action_en,
           info->clear_policy);
}

}  // namespace

std::optional<std::size_t> joint_index_of_node(std::uint8_t node) { return zh2_joint_index(node); }

std::string joint_label(std::size_t joint) { return zh2_joint_label(joint); }

void log_joint_faults(std::string_view serial, std::span<const core::schemas::JointDiagnosticsEntry> entries,
                      JointFaultState& state) {
  // An empty slot means the frame did not report the joint, which differs from a reported 0: the
  // first keeps the stored fault, the second ends it.
  std::array<std::optional<std::uint16_t>, 20> seen{};
  for (const auto& e : entries) {
    if (auto j = joint_index_of_node(e.nid)) seen[*j] = e.error_code_current;
  }
  for (std::size_t j = 0; j < seen.size(); ++j) {
    if (!seen[j]) continue;
    const std::uint16_t d = *seen[j];
    auto& stored = state.joints[j];
    // A joint not seen before counts as fault-free, so a first report of 0 logs nothing and a
    // first nonzero code is logged as a new fault.
    const bool faulted = stored.present != 0 && stored.code != 0;
    if (faulted && d == 0) {
      log::info(kFaultLogTarget, "{} {} recovered error=0x{:04X}({})", serial, joint_label(j), stored.code,
                core::hand_hms_code_name(stored.code));
    } else if (d != 0 && d != (faulted ? stored.code : 0)) {
      // Also reached when one fault replaces another: 0x12 followed by 0x34 logs only 0x34, with
      // no recovery line between them.
      log_fault(serial, j, d);
    }
    // Stored last, because the recovery line above still needs the old code.
    stored = {1, d};
  }
}

}  // namespace zarn::sdk::zh2
