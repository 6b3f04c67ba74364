#pragma once
// The EMF pose solver: one pose per receiver channel of a glove EMF frame, from a dipole-field inversion of each
// channel's signed 3 x 3 coupling matrix (rows receiver coils, columns transmitter coils). The matrix is corrected
// by the device's calibration (legacy per-coil gains, or the spatial correction matrices when loaded); its
// Frobenius norm gives the range, its SVD the direction and orientation, and how far its singular values are from
// the dipole ratio 2 : 1 : 1 the confidence. All single precision. A solver keeps per-channel continuity (the
// position's hemisphere, the quaternion's sign), so it serves one device stream, one frame at a time.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::algorithms {

inline constexpr std::string_view kEmfSolverTarget = "zarn_sdk::algorithms::emf_solver";

struct EmfSpatialSlot {
  Eigen::Matrix3f rx;            // R
  Eigen::Matrix3f tx_transpose;  // Tᵀ
  Eigen::Matrix3f phase;         // Φs
};

struct EmfSolver {
  // Every vector has one entry per calibrated channel, fixed at construction.
  std::vector<core::schemas::EmfChannelCalibration> channels;
  std::vector<Eigen::Matrix3f> sgm;  // rx_coef_c ⊗ tx_coef_0
  std::vector<Eigen::Matrix3f> fixed_phase;
  std::vector<std::optional<EmfSpatialSlot>> spatial;
  std::vector<std::optional<Eigen::Vector3f>> position_ref;
  std::vector<std::optional<Eigen::Vector4f>> orientation_ref;  // x, y, z, w

  [[nodiscard]] std::size_t size() const { return channels.size(); }
};

EmfSolver emf_solver_new(const core::schemas::EmfCalibrationData& calibration);
// Fills the spatial slots from the entries that pass the checks (each rejection is a WARN); the count filled.
std::size_t emf_solver_load_spatial(EmfSolver& solver, const core::schemas::EmfSpatialCalibrationData& spatial);
// One pose per channel, in channel order; a channel that cannot be solved gets the identity pose with
// confidence 0. Never fails.
core::schemas::EmfPoseArray emf_solve(EmfSolver& solver, const core::schemas::EmfRawData& frame,
                                      std::string_view frame_id);
// Negates channel c's position reference, so the next frame's hemisphere follows a mirrored position.
void emf_solver_flip_channel(EmfSolver& solver, std::size_t c);

}  // namespace zarn::sdk::algorithms
