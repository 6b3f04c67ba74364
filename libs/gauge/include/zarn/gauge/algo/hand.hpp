#pragma once
// The user's hand as the calibration sees it: where the EMF transmitter sits, where each finger's
// chain starts, its three bone lengths and where its receiver coil sits on the fingertip.
// Millimetres and radians throughout. Fingers: 0 thumb, 1 index, 2 middle, 3 ring, 4 pinky.

#include <array>
#include <cstddef>
#include <span>

#include "zarn/gauge/algo/geometry.hpp"

namespace zarn::gauge {

inline constexpr std::size_t kFingerCount = 5;
// Length of the parameter vector of `HandModel::to_vec()`.
inline constexpr std::size_t kNumParams = 61;
// Index of finger f's first model parameter in that vector.
constexpr std::size_t finger_param_offset(std::size_t finger) { return 6 + 11 * finger; }

struct JsonSkeleton;

struct Bones {
  double proximal = 0.0;
  double middle = 0.0;
  double distal = 0.0;

  friend bool operator==(const Bones&, const Bones&) = default;
};

struct FingerModel {
  Vec3 meta_pos = Vec3::Zero();    // chain base in the hand frame
  Bones bones;
  Vec3 emf_rx_pos = Vec3::Zero();  // receiver coil in the fingertip frame
  Vec3 emf_rx_rpy = Vec3::Zero();

  friend bool operator==(const FingerModel&, const FingerModel&) = default;
};

struct HandModel {
  // The root pose of every finger chain: hand-frame points into the transmitter frame.
  Vec3 emf_tx_pos = Vec3::Zero();
  Vec3 emf_tx_rpy = Vec3::Zero();
  FingerModel thumb;
  std::array<FingerModel, 4> fingers;  // index, middle, ring, pinky

  // Finger by number, 0 = thumb. A number above 4 is a defect.
  [[nodiscard]] const FingerModel& finger(std::size_t f) const;
  [[nodiscard]] FingerModel& finger(std::size_t f);

  // emf_tx_pos, emf_tx_rpy, then per finger: meta_pos x and z, bones, emf_rx_pos, emf_rx_rpy.
  [[nodiscard]] std::array<double, kNumParams> to_vec() const;
  // Every field from the 61 values; each finger's meta_pos y (not a parameter) from the template.
  static HandModel from_vec(const HandModel& tmpl, std::span<const double> values);
  // The model of a skeleton document.
  static HandModel from_skeleton(const JsonSkeleton& document);

  friend bool operator==(const HandModel&, const HandModel&) = default;
};

}  // namespace zarn::gauge
