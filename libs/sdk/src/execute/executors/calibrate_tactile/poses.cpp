/*
 * Turns a pose recording's figures into warnings for the wearer, and writes the JSON texts of the
 * prompts shown before and after it. Warnings only inform: the run passes them to the review
 * prompt, whose answer decides whether the pose is repeated.
 */
#include "execute/executors/calibrate_tactile/poses.hpp"

#include <fmt/format.h>
#include <zarn/nlohmann_json.hpp>

#include "zarn/sdk/execute/json_f32.hpp"

namespace zarn::sdk::calibrate_tactile {

std::vector<std::string> pose_quality_warnings(const TactileCollectOutcome& outcome) {
  // The checks are independent and their texts add up: a default outcome, with no frames and no
  // joint motion, gets two warnings.
  std::vector<std::string> out;
  if (outcome.no_tactile_signal) {
    out.emplace_back("no tactile signal (pressure dynamic range ~0) — is the glove worn and powered?");
  }
  if (!outcome.joints_moved) out.emplace_back("joints did not move — was the motion actually performed?");
  // Exactly 0.5 passes; 0.62 warns with "62% of frames dropped".
  if (outcome.drop_ratio > kMaxDropRatio) {
    out.push_back(fmt::format("{:.0f}% of frames dropped (no fresh pose pairing) — check the pose stream",
                              static_cast<double>(outcome.drop_ratio) * 100));
  }
  // 49 frames warn, 50 do not.
  if (outcome.paired_frames < kMinPairedFrames) {
    out.push_back(fmt::format("only {} paired frames captured — hold the motion longer", outcome.paired_frames));
  }
  return out;
}

namespace {

nlohmann::ordered_json step_fields(std::uint32_t step_index, std::string_view step_name) {
  // ordered_json keeps insertion order, so these shared keys come first in both payloads.
  nlohmann::ordered_json j;
  j["step_index"] = step_index;
  j["step_total"] = kTactileStepTotal;
  j["step_name"] = step_name;
  return j;
}

}  // namespace

std::string pose_ready_payload(std::uint32_t step_index, std::string_view step_name, float seconds_per_pose) {
  auto j = step_fields(step_index, step_name);
  j["seconds_per_pose"] = json_f32(seconds_per_pose).value_or(0.0);  // always finite: checked with the options
  return j.dump();
}

std::string pose_review_payload(std::uint32_t step_index, std::string_view step_name, std::uint32_t paired_frames,
                                const std::vector<std::string>& warnings) {
  auto j = step_fields(step_index, step_name);
  j["paired_frames"] = paired_frames;
  // A good recording still has this key, as an empty array.
  j["warnings"] = warnings;
  return j.dump();
}

}  // namespace zarn::sdk::calibrate_tactile
