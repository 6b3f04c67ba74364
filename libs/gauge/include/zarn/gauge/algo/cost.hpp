#pragma once
// The scalar cost the hand-model calibration minimises, and its gradient: per calibration pose the
// fit of the modelled receiver coils to the averaged observations plus pose-specific shape priors,
// and global priors on the hand parameters. Every term is residual^2 / sigma^2; an infinite sigma
// switches its term off. Millimetres and radians.

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"

namespace zarn::gauge {

struct FingerObservation {
  Vec3 position = Vec3::Zero();        // mm, transmitter frame
  Mat3 rotation = Mat3::Identity();
};

struct CalibPose {
  std::string name;  // palmFlat, pinchLoop_index ... pinchLoop_pinky, tableTop
  std::array<FingerObservation, kFingerCount> observations;
  std::optional<std::vector<double>> theta_ref;   // 21 reference angles (palmFlat)
  std::optional<std::vector<double>> theta_seed;  // marks the poses the IK initialises
};

// The calibration's weights; the defaults are the values it uses.
struct CostSigmas {
  double sigma_emf_pos = 1.0;
  double sigma_emf_rot = 0.17453292519943295;
  double sigma_coplanar = 3.0;
  double sigma_orientation = 0.08726646259971647;
  double sigma_contact = 1.0;
  double sigma_theta_ref = 0.17453292519943295;
  double sigma_tabletop_theta = 0.17453292519943295;
  double sigma_skeleton_ratio = 0.075;
  double sigma_hyperext = 0.08726646259971647;
  double sigma_rx_pos = 2.0;
  double sigma_rx_rot = 0.08726646259971647;
  double sigma_emf_base_ratio = kInfinity;
  double sigma_emf_base_abs = kInfinity;
  double sigma_emf_base_lateral = kInfinity;
  double sigma_emf_base_wrist = kInfinity;
  double sigma_emf_tx_rpy = kInfinity;
  double sigma_emf_tx_pos_x = kInfinity;
  double sigma_emf_tx_pitch = kInfinity;
  double sigma_mcp_x_zero = kInfinity;
  bool enable_legacy_skeleton_meta_ratio = true;

  static constexpr double kInfinity = std::numeric_limits<double>::infinity();
};

struct CostAndGradient {
  double cost = 0.0;
  std::vector<double> gradient;
};

// x: 61 hand parameters then 21 angles per pose; the model under evaluation is
// HandModel::from_vec(base, first 61 values).
CostAndGradient cost_gradient(std::span<const double> x, const HandModel& base, std::span<const CalibPose> poses,
                              const CostSigmas& sigmas, const JointLimits& limits);

// ----- the single terms (also used by the pose evaluation and the report) -----

struct PoseCost {
  double total = 0.0;     // weighted coil fit plus reference angles
  double pos_sum = 0.0;   // sum over fingers of the squared coil position residual, mm^2
  double rot_sum = 0.0;   // the same of the rotation residual, rad^2
  double ref_sum = 0.0;   // squared deviations from the reference angles, rad^2
  std::array<double, kFingerCount> finger_residuals{};  // sqrt(|d|^2 + |r|^2)
};

PoseCost pose_cost(const HandModel& model, const std::array<FingerObservation, kFingerCount>& observations,
                   std::span<const double> angles, std::optional<std::span<const double>> theta_ref,
                   const CostSigmas& sigmas);
double palm_flat_cost(const HandModel& model, const std::array<FingerObservation, kFingerCount>& observations,
                      std::span<const double> angles, const CostSigmas& sigmas);
double pinch_pose_cost(const HandModel& model, const std::array<FingerObservation, kFingerCount>& observations,
                       std::span<const double> angles, std::size_t target_finger, const CostSigmas& sigmas);

double coplanar_cost(const HandModel& model, std::span<const double> angles, double sigma);
double orientation_cost(const HandModel& model, std::span<const double> angles, double sigma);
double mcp_x_zero_cost(const HandModel& model, std::span<const double> angles, double sigma);
double tabletop_theta_cost(std::span<const double> angles, double sigma);
double pinch_cost(const HandModel& model, std::span<const double> angles, std::size_t target_finger, double sigma);
double hyperextension_cost(std::span<const double> angles, const JointLimits& limits, double sigma);
// Pairs of (index within the 21 angles, value) of the hyperextension gradient.
std::vector<std::pair<std::size_t, double>> hyperextension_gradient(std::span<const double> angles,
                                                                    const JointLimits& limits, double sigma);
double emf_rx_range_cost(const HandModel& model, const CostSigmas& sigmas);
// Pairs of (parameter index, value).
std::vector<std::pair<std::size_t, double>> emf_rx_range_gradient(const HandModel& model, const CostSigmas& sigmas);
double skeleton_ratio_cost(const HandModel& model, const HandModel& base, bool legacy_meta_ratio, double sigma);
// XZ distances of the transmitter to the index, middle, ring and pinky meta_pos and to the wrist.
std::array<double, 5> emf_base_distances(const HandModel& model);

}  // namespace zarn::gauge
