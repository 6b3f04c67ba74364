/*
 * Parses metric text without throwing and turns each array element into a metric whose fields tell
 * a missing key from an unusable value. A bad field or element loses just its own values, while
 * text that is not a JSON array is dropped whole with a warning.
 */
#include "execute/calibrate_metrics.hpp"

#include <zarn/nlohmann_json.hpp>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::detail {
namespace {

constexpr std::string_view kFeedbackTarget = "zarn_sdk::execute::feedback";

using Json = nlohmann::ordered_json;

// For "min", {} gives present false, {"min": "3"} gives present true with no value, and {"min": 3}
// gives present true with 3.0.
template <class T>
DiagMember<T> diag_member(const Json& object, const char* key) {
  DiagMember<T> out;
  const auto it = object.find(key);
  if (it == object.end()) return out;
  out.present = true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out.value = it->template get<std::string>();
  } else {
    if (it->is_number()) out.value = it->template get<double>();
  }
  return out;
}

DiagMetric diag_metric_of(const Json& element) {
  DiagMetric m;
  // A non-object element still yields an empty metric, so each raw element gets a metric beside
  // it.
  if (!element.is_object()) return m;
  m.label = diag_member<std::string>(element, "label");
  m.finger = diag_member<std::string>(element, "finger");
  m.finger_b = diag_member<std::string>(element, "finger_b");
  m.value = diag_member<double>(element, "value");
  m.min = diag_member<double>(element, "min");
  m.max = diag_member<double>(element, "max");
  m.error = diag_member<double>(element, "error");
  m.unit = diag_member<std::string>(element, "unit");
  m.hint = diag_member<std::string>(element, "hint");
  return m;
}

// The metric array, or none (with the warning) when the text is not JSON or not an array.
std::optional<Json> metric_array(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    rt::log::warn(kFeedbackTarget, "Failed to parse calibrate diagnostic metrics");
    return std::nullopt;
  }
  return parsed;
}

}  // namespace

void read_calibrate_metrics(const std::string& text, CalibrateProgressView& view) {
  auto array = metric_array(text);
  if (!array) return;
  // Set for an empty array too, so it does not promise that metrics has entries.
  view.has_metrics = true;
  for (const auto& element : *array) {
    // Kept as received (ordered keys), for callers that pass the metrics on.
    view.metrics_raw.push_back(element.dump(-1, ' ', false, Json::error_handler_t::replace));
    DiagMetric m = diag_metric_of(element);
    // A missing or non-numeric error is no violation, and neither is one equal to the threshold.
    const bool violated = m.error.value && *m.error.value > kDiagViolationThreshold;
    // The hint is copied before m is moved into the list below.
    if (violated && m.hint.value && !m.hint.value->empty()) view.hints.push_back(*m.hint.value);
    view.metrics.push_back(std::move(m));
  }
}

}  // namespace zarn::sdk::detail
