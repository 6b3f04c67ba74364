#pragma once
// The glove's tactile dead-pixel check ("tactile_dead_pixel") over the 24 x 31 pressure film: four per-pixel
// detectors (constantly high, no output, neighbourhood outlier, frozen), combined into dead pixels per hand zone
// and into bad rows and columns. A pixel is jammed when it stays high over the whole sample and stands out from
// its neighbours while the rest of the film is at rest; without a frame at rest no pixel can be judged, and the
// check says so. Pure computation on collected frames.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/doctor/diagnosis/check.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/config.hpp"

namespace zarn::doctor {

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 31;
inline constexpr std::size_t kTactileFrameValues = kTactileRows * kTactileCols;

enum class GloveZone : std::uint8_t { thumb, index, middle, ring, pinky, palm };
inline constexpr GloveZone kGloveZones[] = {GloveZone::thumb, GloveZone::index, GloveZone::middle,
                                            GloveZone::ring,  GloveZone::pinky, GloveZone::palm};
// "thumb" ... "palm"; display names "Thumb" ... "Palm".
std::string_view to_string(GloveZone zone);
std::string_view display_name(GloveZone zone);

using PixelCoord = std::array<std::uint32_t, 2>;  // [row, column]

struct DetectorResult {
  std::string name = {};
  std::string description = {};
  float threshold = 0.0F;
  std::optional<float> min_ratio = {};  // none for "stuck"
  std::vector<PixelCoord> dead_pixels = {};

  static constexpr auto fields() {
    return core::FieldList{field("name", &DetectorResult::name), field("description", &DetectorResult::description),
                           field("threshold", &DetectorResult::threshold),
                           field("min_ratio", &DetectorResult::min_ratio, Rule::OmitWhenAbsent),
                           field("dead_pixels", &DetectorResult::dead_pixels)};
  }
};

struct ZoneCount {
  GloveZone zone = GloveZone::thumb;
  std::uint64_t dead_pixels = 0;

  static constexpr auto fields() {
    return core::FieldList{field("zone", &ZoneCount::zone), field("dead_pixels", &ZoneCount::dead_pixels)};
  }
};

struct ZoneDetail {
  std::vector<PixelCoord> dead_pixels = {};

  static constexpr auto fields() { return core::FieldList{field("dead_pixels", &ZoneDetail::dead_pixels)}; }
};

struct BadRowsDetail {
  std::vector<std::uint32_t> rows = {};

  static constexpr auto fields() { return core::FieldList{field("rows", &BadRowsDetail::rows)}; }
};

struct BadColsDetail {
  std::vector<std::uint32_t> cols = {};

  static constexpr auto fields() { return core::FieldList{field("cols", &BadColsDetail::cols)}; }
};

struct TactileHealth {
  float used_threshold_high = 0.0F;
  float used_threshold_low = 0.0F;
  float used_threshold_outlier = 0.0F;
  float used_min_ratio_persist = 0.0F;
  std::uint64_t sampled_frames = 0;
  std::uint64_t analyzed_frames = 0;
  std::uint64_t invalid_frames = 0;
  // Analysed frames in which the film was at rest (at most 5 % of its readings high): the neighbourhood outlier
  // is judged in these alone.
  std::uint64_t rest_frames = 0;
  std::uint64_t dead_pixels = 0;
  std::vector<PixelCoord> dead_pixel_coords = {};
  std::vector<std::uint32_t> dead_rows = {};
  std::vector<std::uint32_t> dead_cols = {};
  std::vector<ZoneCount> per_zone_stats = {};
  std::vector<DetectorResult> detectors = {};
  // Per pixel, the median over the analysed frames; none without a reading or when it is not finite.
  std::vector<std::vector<std::optional<float>>> p50 = {};

  static constexpr auto fields() {
    return core::FieldList{field("used_threshold_high", &TactileHealth::used_threshold_high),
                           field("used_threshold_low", &TactileHealth::used_threshold_low),
                           field("used_threshold_outlier", &TactileHealth::used_threshold_outlier),
                           field("used_min_ratio_persist", &TactileHealth::used_min_ratio_persist),
                           field("sampled_frames", &TactileHealth::sampled_frames),
                           field("analyzed_frames", &TactileHealth::analyzed_frames),
                           field("invalid_frames", &TactileHealth::invalid_frames),
                           field("rest_frames", &TactileHealth::rest_frames),
                           field("dead_pixels", &TactileHealth::dead_pixels),
                           field("dead_pixel_coords", &TactileHealth::dead_pixel_coords),
                           field("dead_rows", &TactileHealth::dead_rows),
                           field("dead_cols", &TactileHealth::dead_cols),
                           field("per_zone_stats", &TactileHealth::per_zone_stats),
                           field("detectors", &TactileHealth::detectors),
                           field("p50", &TactileHealth::p50)};
  }
};
std::optional<CheckDetail> detail_of(const TactileHealth& detail);
std::optional<CheckDetail> detail_of(const ZoneDetail& detail);
std::optional<CheckDetail> detail_of(const BadRowsDetail& detail);
std::optional<CheckDetail> detail_of(const BadColsDetail& detail);

struct TactileDetection {
  TactileHealth health;
  std::vector<ZoneDetail> zones;  // in zone order
};

// Frames of any length (only those of 744 values are analysed).
TactileDetection tactile_detect(const std::vector<std::vector<float>>& frames, const TactileConfig& config);
DiagnosisCheck run_tactile_check(const std::vector<std::vector<float>>& frames, const TactileConfig& config);

}  // namespace zarn::doctor
