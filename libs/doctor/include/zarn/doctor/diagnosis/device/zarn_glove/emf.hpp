#pragma once
// The glove's EMF disconnect check ("emf_disconnect"): every raw EMF frame carries a 3 x 3 amplitude matrix per
// finger (receiver axis by transmitter axis). A silent row is a broken receiver coil, a silent column a broken
// transmitter axis, a silent matrix a broken data line or module. Pure computation on collected frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/doctor/diagnosis/check.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/config.hpp"

namespace zarn::doctor {

inline constexpr std::size_t kEmfFrameValues = 96;

enum class EmfFinger : std::uint8_t { thumb, index, middle, ring, pinky };
inline constexpr EmfFinger kEmfFingers[] = {EmfFinger::thumb, EmfFinger::index, EmfFinger::middle, EmfFinger::ring,
                                            EmfFinger::pinky};
// "thumb" ... "pinky"; display names "Thumb" ... "Pinky".
std::string_view to_string(EmfFinger finger);
std::string_view display_name(EmfFinger finger);

struct FingerDiagnosis {
  EmfFinger finger = EmfFinger::thumb;
  std::uint64_t abnormal_frames = 0;
  std::uint64_t total_frames = 0;
  float abnormal_ratio = 0.0F;
  CheckStatus status = CheckStatus::pass;
  std::uint64_t all_low_frames = 0;
  std::uint64_t rx_row_frames = 0;
  std::uint64_t tx_col_frames = 0;
  std::string verdict = {};

  static constexpr auto fields() {
    return core::FieldList{field("finger", &FingerDiagnosis::finger),
                           field("abnormal_frames", &FingerDiagnosis::abnormal_frames),
                           field("total_frames", &FingerDiagnosis::total_frames),
                           field("abnormal_ratio", &FingerDiagnosis::abnormal_ratio),
                           field("status", &FingerDiagnosis::status),
                           field("all_low_frames", &FingerDiagnosis::all_low_frames),
                           field("rx_row_frames", &FingerDiagnosis::rx_row_frames),
                           field("tx_col_frames", &FingerDiagnosis::tx_col_frames),
                           field("verdict", &FingerDiagnosis::verdict)};
  }
};

struct EmfHealth {
  std::vector<FingerDiagnosis> fingers = {};
  std::vector<EmfFinger> abnormal_fingers = {};
  std::uint64_t sampled_frames = 0;
  std::uint64_t analyzed_frames = 0;
  std::uint64_t invalid_frames = 0;

  static constexpr auto fields() {
    return core::FieldList{field("fingers", &EmfHealth::fingers), field("abnormal_fingers", &EmfHealth::abnormal_fingers),
                           field("sampled_frames", &EmfHealth::sampled_frames),
                           field("analyzed_frames", &EmfHealth::analyzed_frames),
                           field("invalid_frames", &EmfHealth::invalid_frames)};
  }
};
std::optional<CheckDetail> detail_of(const EmfHealth& detail);

// The analysis alone: frames of any length (only those of 96 values are analysed).
EmfHealth emf_disconnect_check(const std::vector<std::vector<float>>& frames, float amp_low, float fail_ratio);
// One finger's child finding.
DiagnosisCheck emf_finger_finding(const FingerDiagnosis& finger);
DiagnosisCheck run_emf_check(const std::vector<std::vector<float>>& frames, const EmfConfig& config);

}  // namespace zarn::doctor
