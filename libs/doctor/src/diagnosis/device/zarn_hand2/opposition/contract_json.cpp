// The quality report's JSON form, keys in the report's order; absent values are null.
#include <zarn/nlohmann_json.hpp>

#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/contract.hpp"

namespace zarn::doctor::opposition {
namespace {

using nlohmann::ordered_json;

// Keeps the key in the object when the value is absent, so a reader of the report can tell "not
// measured" from a missing key.
template <class T>
ordered_json optional_json(const std::optional<T>& v) {
  // Both branches are written as ordered_json because the conditional needs one common type; the
  // optional is read only when it holds a value.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// ordered_json keeps insertion order, so moving a pair here moves the key in the output.
ordered_json thresholds_json(const QcThresholds& t) {
  return {{"profile_id", t.profile_id},
          {"approach_error_max", t.approach_error_max},
          {"approach_normal_dot_max", t.approach_normal_dot_max},
          {"compression_alignment_min", t.compression_alignment_min},
          {"current_step_min", t.current_step_min},
          {"inactive_ratio_max", t.inactive_ratio_max},
          {"plateau_max", t.plateau_max},
          {"release_ratio_max", t.release_ratio_max},
          {"settle_time_ms", t.settle_time_ms},
          {"plateau_window_ms", t.plateau_window_ms}};
}

ordered_json finger_json(const FingerQcResult& f) {
  // The lists start as array() because a default-constructed JSON value is null; a finger without
  // criteria, failures or stages thus gives [] instead.
  ordered_json criteria = ordered_json::array();
  // Each inner pair starts with a string, so nlohmann builds an object from the braces, not a
  // nested array.
  for (const QcCriterion& c : f.criteria) criteria.push_back({{"name", c.name}, {"passed", c.passed}});
  ordered_json failed = ordered_json::array();
  for (std::string_view name : f.failed) failed.push_back(name);
  ordered_json stages = ordered_json::array();
  for (const StageResult& s : f.stages) {
    stages.push_back({{"thumb_mean", optional_json(s.thumb_mean)},
                      {"finger_mean", optional_json(s.finger_mean)},
                      {"inactive_mean", optional_json(s.inactive_mean)},
                      {"plateau", optional_json(s.plateau)},
                      {"count", s.count},
                      {"validity", s.validity},
                      {"force_n", s.force_n}});
  }
  return {{"criteria", criteria}, {"failed", failed},          {"stages", stages},
          {"finger", f.finger},   {"release_count", f.release_count}, {"verdict", f.verdict}};
}

}  // namespace

// Nests one object per finger and one for the thresholds, while device and controller are lifted
// out of info to the top level. The fingers keep the order they have in the report.
ordered_json to_json(const OppositionQcReport& r) {
  ordered_json fingers = ordered_json::array();
  for (const FingerQcResult& f : r.fingers) fingers.push_back(finger_json(f));
  return {{"first_time_ms", optional_json(r.first_time_ms)},
          {"last_time_ms", optional_json(r.last_time_ms)},
          {"fingers", fingers},
          {"missing", r.missing},
          {"has_missing", r.has_missing},
          {"thresholds", thresholds_json(r.thresholds)},
          {"device_type", r.device_type},
          {"topics", r.topics},
          {"device", r.info.device},
          {"controller", r.info.controller},
          {"contract_id", r.contract_id},
          {"motion_contract_id", r.motion_contract_id},
          {"model_id", r.model_id},
          {"side", r.side},
          {"verdict", r.verdict},
          {"reason", optional_json(r.reason)}};
}

}  // namespace zarn::doctor::opposition
