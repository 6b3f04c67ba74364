// The diagnostic fields of a calibration event: what each constraint measures on the current frame, how far it
// misses its range, and what the wearer should do about it.

#include <zarn/nlohmann_json.hpp>

#include "execute/executors/calibrate/pose_geometry.hpp"
#include "execute/executors/calibrate/poses.hpp"
#include "zarn/sdk/execute/json_f32.hpp"

namespace zarn::sdk::calibrate {
namespace {

using core::schemas::EmfPoseArray;
using Json = nlohmann::ordered_json;

// The fixed wording for one measured quantity. The views point at string literals, so the tables
// below own nothing.
struct MetricKind {
  std::string_view label;
  std::string_view unit;
  std::string_view below;  // the hint when the value is under its range
  std::string_view above;  // ... and over it
  // A bound above only (the fingertip distance): no "min" key, and the hint is always shown.
  bool upper_only = false;
};

// Both hints are the same text because entry shows the "above" hint whatever the distance is.
constexpr MetricKind kDistance{"Fingertip distance", "m", "move the two fingertips closer",
                               "move the two fingertips closer", true};
// The order roll, pitch, yaw must match the arrays from rpy_deg and rpy_ranges, since one index is
// used for all of them. The same holds for the relative table and the two field name lists.
constexpr std::array<MetricKind, 3> kRpy = {{
    {"Roll", "deg", "rotate to increase roll", "rotate to decrease roll"},
    {"Pitch", "deg", "rotate to increase pitch", "rotate to decrease pitch"},
    {"Yaw", "deg", "rotate to increase yaw", "rotate to decrease yaw"},
}};
constexpr std::array<MetricKind, 3> kRelativeRpy = {{
    {"Relative roll", "deg", "increase relative roll", "decrease relative roll"},
    {"Relative pitch", "deg", "increase relative pitch", "decrease relative pitch"},
    {"Relative yaw", "deg", "increase relative yaw", "decrease relative yaw"},
}};
constexpr MetricKind kAxisAngle{"Finger axis angle", "deg", "open the angle", "reduce the angle"};
// Indexed by the constraint's axis, which indices_valid has limited to 0, 1 or 2.
constexpr std::array<MetricKind, 3> kPosition = {{
    {"Position X", "m", "increase position", "decrease position"},
    {"Position Y", "m", "increase position", "decrease position"},
    {"Position Z", "m", "increase position", "decrease position"},
}};
constexpr std::array<std::string_view, 3> kRpyFields = {"diag_roll", "diag_pitch", "diag_yaw"};
constexpr std::array<std::string_view, 3> kRelativeRpyFields = {"diag_rel_roll", "diag_rel_pitch", "diag_rel_yaw"};

// A value that is not finite is written as null, never as a number a reader could take for a measurement.
Json json_number(float v) {
  if (auto d = json_f32(v)) return *d;
  return nullptr;
}

// Collects two views of the same measurements: flat fields in the event, and a list with one
// object per judged quantity. Flat names are fixed for each kind of constraint, so two constraints
// of one kind write the same names, while the list keeps an entry for both.
struct Diagnostics {
  TypedFieldMap event;
  Json entries = Json::array();

  // `<name>` and, when the quantity has a range, `<name>_min`, `<name>_max` and `<name>_error`.
  void flat(std::string_view name, float value, std::optional<Range> range, bool upper_only = false) {
    const std::string key(name);
    // The map is moved into the helper and must be assigned back each time, or the fields gathered
    // so far would be lost.
    event = typed_fields_with_f32(std::move(event), key, value);
    // A quantity without a range is still reported, but has no bounds and no error.
    if (!range) return;
    if (!upper_only) event = typed_fields_with_f32(std::move(event), key + "_min", range->min);
    event = typed_fields_with_f32(std::move(event), key + "_max", range->max);
    event = typed_fields_with_f32(std::move(event), key + "_error", range_error(value, *range));
  }

  void entry(const MetricKind& kind, std::size_t finger, std::optional<std::size_t> finger_b, float value,
             Range range) {
    Json e;
    e["label"] = kind.label;
    e["finger"] = finger_name(finger);
    // The key is present for single-finger quantities too, with null, so entries have the same
    // shape for one finger or two.
    e["finger_b"] = finger_b ? Json(finger_name(*finger_b)) : Json(nullptr);
    e["value"] = json_number(value);
    // For a distance the lower bound is minus infinity, which is no usable number in JSON, so the
    // key is left out.
    if (!kind.upper_only) e["min"] = json_number(range.min);
    e["max"] = json_number(range.max);
    e["error"] = json_number(range_error(value, range));
    e["unit"] = kind.unit;
    std::string_view hint;
    // A value inside its range gets an empty hint. So does NaN, as both comparisons are false for
    // it; a distance gets its hint even then.
    if (kind.upper_only || value > range.max) {
      hint = kind.above;
    } else if (value < range.min) {
      hint = kind.below;
    }
    e["hint"] = hint;
    entries.push_back(std::move(e));
  }

  // The hand makes no difference to a distance. The unused flag keeps the signature equal to the
  // other overloads, which the visitor calls in the same way.
  void add(const FingertipDistance& c, const EmfPoseArray& frame, bool) {
    const float dist = fingertip_distance(frame, c.a, c.b);
    const Range range = distance_range(c);
    flat("diag_dist", dist, range, true);
    entry(kDistance, c.a, c.b, dist, range);
  }

  void add(const OrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
    // An empty list passes indices_valid, and front() on it would be undefined behaviour.
    if (c.fingers.empty()) return;
    // Mirroring changes the ranges, not the measured angles: a roll range of 10 to 30 becomes -30
    // to -10, while pitch is kept.
    const auto ranges = rpy_ranges(c, mirror);
    const auto first = finger_rpy_deg(frame, c.fingers.front());
    // The flat names have no room for a finger, so they describe the first one only; the loop
    // below adds list entries for each finger of the constraint.
    for (std::size_t i = 0; i < 3; ++i) flat(kRpyFields[i], first[i], ranges[i]);
    for (std::size_t finger : c.fingers) {
      const auto rpy = finger_rpy_deg(frame, finger);
      for (std::size_t i = 0; i < 3; ++i) {
        if (ranges[i]) entry(kRpy[i], finger, std::nullopt, rpy[i], *ranges[i]);
      }
    }
  }

  void add(const RelativeOrientationRpy& c, const EmfPoseArray& frame, bool mirror) {
    const auto ranges = rpy_ranges(c, mirror);
    const auto rpy = relative_rpy_deg(frame, c.a, c.b);
    for (std::size_t i = 0; i < 3; ++i) {
      flat(kRelativeRpyFields[i], rpy[i], ranges[i]);
      // The flat field is written with or without a range, but a list entry needs one to show
      // bounds and an error.
      if (ranges[i]) entry(kRelativeRpy[i], c.a, c.b, rpy[i], *ranges[i]);
    }
  }

  void add(const FingerAxisAngle& c, const EmfPoseArray& frame, bool) {
    const float angle = finger_axis_angle_deg(frame, c.a, c.b);
    flat("diag_axis_angle", angle, Range{c.min, c.max});
    entry(kAxisAngle, c.a, c.b, angle, {c.min, c.max});
  }

  void add(const PositionRange& c, const EmfPoseArray& frame, bool) {
    const float val = position_value(frame, c.finger, c.axis);
    flat("diag_position_val", val, Range{c.min, c.max});
    entry(kPosition[c.axis], c.finger, std::nullopt, val, {c.min, c.max});
  }
};

}  // namespace

// Adds the measurements of the constraints to the event and returns it. The flag mirrors roll and
// yaw ranges and must match the one used for the check, or the hints would contradict its verdict.
TypedFieldMap pose_diag_metrics(TypedFieldMap event, std::span<const PoseConstraint> constraints,
                                const EmfPoseArray& frame, bool mirror) {
  Diagnostics diag{std::move(event)};
  const std::size_t len = frame.poses.size();
  for (const auto& constraint : constraints) {
    std::visit(
        [&](const auto& c) {
          // A constraint that names a finger the frame does not have is skipped without a trace in
          // the event, which also protects the unchecked indexing in the measuring functions.
          if (indices_valid(c, len)) diag.add(c, frame, mirror);
        },
        constraint);
  }
  // With nothing judged the key is absent rather than an empty list. Otherwise the whole list is
  // stored as one string of JSON text, which a reader has to parse again.
  if (!diag.entries.empty()) {
    diag.event = typed_fields_with_string(std::move(diag.event), "diag_metrics_json", diag.entries.dump());
  }
  // The move is explicit because a member of a local object is not moved automatically on return;
  // without it the map would be copied.
  return std::move(diag.event);
}

}  // namespace zarn::sdk::calibrate
