#pragma once
// Closed-form derivatives of a finger's receiver-coil pose with respect to the calibration
// variables: the root pose (indices 0 to 5), the finger's model parameters and its joint angles.

#include <array>
#include <cstddef>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"

namespace zarn::gauge {

struct SparseEntry {
  std::size_t index = 0;  // position in the caller's variable vector
  Vec3 value = Vec3::Zero();
};

// An ordered list of derivatives with distinct indices; variables without influence have no entry.
class SparseJacobian {
 public:
  static constexpr std::size_t kCapacity = 19;

  void push(std::size_t index, const Vec3& value) { entries_[size_++] = {index, value}; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] const SparseEntry& operator[](std::size_t i) const { return entries_[i]; }
  [[nodiscard]] const SparseEntry* begin() const { return entries_.data(); }
  [[nodiscard]] const SparseEntry* end() const { return entries_.data() + size_; }

 private:
  std::array<SparseEntry, kCapacity> entries_{};
  std::size_t size_ = 0;
};

struct CoilJacobian {
  FingerFk fk;                 // transmitter frame
  SparseJacobian d_position;   // mm per unit of the variable
  SparseJacobian d_rotation;   // angular velocity: a change e turns R into Rot(e * w) * R
};

// param_offset: index of the finger's first model parameter (6 + 11 * finger in the to_vec layout);
// angle_offset: index of its first joint angle.
CoilJacobian coil_jacobian(const HandModel& model, std::size_t finger, std::span<const double> angles,
                           std::size_t param_offset, std::size_t angle_offset);

}  // namespace zarn::gauge
