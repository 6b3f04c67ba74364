#pragma once
// What the two EMF pose handlers share: the check of the device's optional spatial calibration, and the fixed
// transforms from the solver's transmitter frame into the hand model's (and a right hand's mirror), and the
// structural offset of a finger's position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::glove {

// The fingers of an EMF pose array, one receiver coil each.
inline constexpr std::size_t kEmfFingers = 5;

struct SpatialCalibStatus {
  enum class Kind : std::uint8_t { NotProvided, Undecodable, Empty, UnsupportedModel, Usable };

  Kind kind = Kind::NotProvided;
  std::uint16_t model_id = 0;                                     // UnsupportedModel and Usable
  std::optional<core::schemas::EmfSpatialCalibrationData> data{};  // Usable only

  [[nodiscard]] bool usable() const { return kind == Kind::Usable; }
  // The variant name; "UnsupportedModel(2)" with the model id.
  [[nodiscard]] std::string to_string() const;
};

// Of the `emf_spatial_calib_data` dependency value; only model 1 is supported.
SpatialCalibStatus check_spatial_calibration(const VirtualInputs& inputs);

// A pose is valid when its confidence is finite and above 0 and its position is finite.
bool emf_pose_valid(const core::schemas::EmfPose& pose);

// The solver's transmitter frame into the hand model's: position (x, y, z) → (-x, z, y), orientation
// q → Q_B ⊗ (q/|q| ⊗ Q_A).
void remap_to_model_frame(core::schemas::Pose& pose);
// A right hand: position (x, y, z) → (-x, -y, z), orientation (x, y, z, w) → (-x, -y, z, w).
void mirror_right_hand(core::schemas::Pose& pose);

// How far a finger's structural origin is from its coil centre, for the pose's orientation.
std::array<float, 3> structural_offset(const core::schemas::EmfSpatialRuntime& runtime,
                                       const core::schemas::Quaternion_for_float& orientation, bool is_right);

}  // namespace zarn::sdk::glove
