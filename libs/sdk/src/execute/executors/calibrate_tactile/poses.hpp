#pragma once
// The four guided motions of the tactile calibration, what the wearer is told about a recording of one, and the
// payloads of the two prompts around it.
//
//   for (std::uint32_t i = 0; i < kTactilePoses.size(); ++i) ask(pose_ready_payload(i, kTactilePoses[i], 30.0F));
//   auto warnings = pose_quality_warnings(outcome);       // empty for a good recording

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::sdk::calibrate_tactile {

inline constexpr std::array<std::string_view, 4> kTactilePoses = {"four_finger_L_thumb_in", "claw_curl", "abduction",
                                                                  "finger_to_palm"};
inline constexpr std::uint32_t kTactileStepTotal = kTactilePoses.size();

// What the collection of one pose says about its recording.
struct TactileCollectOutcome {
  std::uint32_t paired_frames = 0;  // tactile frames paired with a fresh hand pose
  float drop_ratio = 0;             // frames dropped for want of a fresh pose
  bool no_tactile_signal = false;   // the pressures' dynamic range is about zero
  bool joints_moved = false;
};

inline constexpr float kMaxDropRatio = 0.5F;
inline constexpr std::uint32_t kMinPairedFrames = 50;

// The texts, in their fixed order, of what looks wrong with the recording.
std::vector<std::string> pose_quality_warnings(const TactileCollectOutcome& outcome);

// The JSON texts of the "pose_ready" and "pose_review" prompts, keys in their fixed order.
std::string pose_ready_payload(std::uint32_t step_index, std::string_view step_name, float seconds_per_pose);
std::string pose_review_payload(std::uint32_t step_index, std::string_view step_name, std::uint32_t paired_frames,
                                const std::vector<std::string>& warnings);

}  // namespace zarn::sdk::calibrate_tactile
