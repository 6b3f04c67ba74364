#pragma once
// The thresholds of the glove's two hardware checks, read from the doctor's optional JSON configuration:
//
//   {"emf": {"amp_low": 0.5, "fail_ratio": 0.5},
//    "tactile": {"high_threshold": 0.5, "low_threshold": 0.001, ...}}
//
// Every value left out takes its default; a record or section may also be an array of its values in field order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::doctor {

struct EmfConfig {
  float amp_low = 0.5F;     // an amplitude below this, or not finite, is low
  float fail_ratio = 0.5F;  // a finger whose share of abnormal frames is above this fails
};

struct TactileConfig {
  float high_threshold = 0.5F;
  float low_threshold = 0.001F;
  float outlier_threshold = 0.25F;
  float persist_min_ratio = 0.8F;
  float stuck_eps_std = 0.00001F;
  float bad_line_threshold = 0.5F;
};

struct ZarnGloveConfig {
  EmfConfig emf = {};
  TactileConfig tactile = {};
};

// No text: the defaults. Otherwise the text must hold one JSON object or array; a reading error is
// "invalid doctor config JSON: {why}". The result is always validated.
std::expected<ZarnGloveConfig, std::string> parse_glove_config(std::optional<std::string_view> json_text);

// The first value that breaks its rule, in field order ("emf.fail_ratio must be a finite ratio in [0, 1], got 1.5").
std::expected<void, std::string> validate_glove_config(const ZarnGloveConfig& config);

}  // namespace zarn::doctor
