#include "zarn/gauge/algo/calibration/uncertainty.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <optional>

#include "finger_names.hpp"
#include "zarn/gauge/algo/calibration/parameters.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"

namespace zarn::gauge {
namespace {

// The step of the Hessian's central differences (mm or rad): wide against the cost gradient's own
// forward-difference step, so that its rounding does not show, narrow against the cost's curvature.
constexpr double kHessianStep = 1e-4;
// Within this of a bound a parameter is held by the bound, not by the data.
constexpr double kAtBound = 1e-7;
// Directions whose information falls this far below the strongest one are taken as this weak: a
// spread that large says "not determined" as plainly as an infinite one and keeps the sums finite.
constexpr double kWeakestInformation = 1e-12;

// The free position of every full index, or none for the parameters that do not move.
std::vector<std::optional<std::size_t>> free_positions(std::span<const double> x, std::span<const double> lower,
                                                       std::span<const double> upper,
                                                       std::span<const std::size_t> fixed, std::size_t& count) {
  std::vector<std::optional<std::size_t>> out(x.size());
  count = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const bool held = std::find(fixed.begin(), fixed.end(), i) != fixed.end();
    const bool at_bound = x[i] - lower[i] <= kAtBound || upper[i] - x[i] <= kAtBound;
    if (!held && !at_bound) out[i] = count++;
  }
  return out;
}

}  // namespace

std::expected<OriginUncertainty, Error> origin_uncertainty(const CostContext& context, std::span<const double> x,
                                                           std::span<const double> lower,
                                                           std::span<const double> upper,
                                                           std::span<const std::size_t> fixed) {
  if (x.size() < NUM_PARAMS || lower.size() != x.size() || upper.size() != x.size()) {
    return std::unexpected(Error("origin uncertainty needs the full vector with its bounds"));
  }
  std::size_t m = 0;
  const auto position = free_positions(x, lower, upper, fixed, m);
  std::vector<std::size_t> full_index(m);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (position[i]) full_index[*position[i]] = i;
  }

  // Half the Hessian of the cost over the free parameters, column by column from the gradient.
  Eigen::MatrixXd info(m, m);
  std::vector<double> probe(x.begin(), x.end());
  for (std::size_t c = 0; c < m; ++c) {
    const std::size_t i = full_index[c];
    probe[i] = x[i] + kHessianStep;
    const CostAndGradient up = cost_gradient(probe, context.base, context.poses, context.sigmas, context.limits);
    probe[i] = x[i] - kHessianStep;
    const CostAndGradient down = cost_gradient(probe, context.base, context.poses, context.sigmas, context.limits);
    probe[i] = x[i];
    for (std::size_t r = 0; r < m; ++r) {
      info(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
          (up.gradient[full_index[r]] - down.gradient[full_index[r]]) / (4.0 * kHessianStep);
    }
  }
  if (!info.allFinite()) return std::unexpected(Error("the cost's curvature at the fit is not finite"));
  const Eigen::MatrixXd symmetric = (info + info.transpose()) / 2.0;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(symmetric);
  if (eigen.info() != Eigen::Success) {
    return std::unexpected(Error("the cost's curvature at the fit has no eigenbasis"));
  }
  Eigen::VectorXd values = eigen.eigenvalues();
  const double floor = std::max(m > 0 ? values.maxCoeff() : 0.0, 1.0) * kWeakestInformation;
  for (Eigen::Index k = 0; k < values.size(); ++k) values[k] = 1.0 / std::max(values[k], floor);
  // A fit whose coils sit further from their observations than the weights allow widens every spread by as
  // much (the residual variance over the coil residuals, never below one: a close fit does not make the priors'
  // directions any surer).
  double chi2 = 0.0;
  const HandModel fitted = HandModel::from_vec(context.base, x.first(NUM_PARAMS));
  for (std::size_t k = 0; k < context.poses.size(); ++k) {
    const CalibPose& pose = context.poses[k];
    const PoseCost c = pose_cost(fitted, pose.observations,
                                 x.subspan(pose_angle_offset(k), kHandAngles), std::nullopt, context.sigmas);
    chi2 += c.pos_sum / (context.sigmas.sigma_emf_pos * context.sigmas.sigma_emf_pos) +
            c.rot_sum / (context.sigmas.sigma_emf_rot * context.sigmas.sigma_emf_rot);
  }
  const double residuals = 6.0 * kFingerCount * static_cast<double>(context.poses.size());
  const double inflation = residuals > 0 ? std::max(1.0, chi2 / residuals) : 1.0;
  const Eigen::MatrixXd covariance =
      inflation * eigen.eigenvectors() * values.asDiagonal() * eigen.eigenvectors().transpose();

  // Each origin's spread through its parameters: G C G^T, summed over the three axes.
  const auto spread = [&](std::span<const std::size_t> params, const Eigen::MatrixXd& g) {
    double variance = 0.0;
    for (Eigen::Index a = 0; a < g.rows(); ++a) {
      for (std::size_t p = 0; p < params.size(); ++p) {
        if (!position[params[p]]) continue;
        for (std::size_t q = 0; q < params.size(); ++q) {
          if (!position[params[q]]) continue;
          variance += g(a, static_cast<Eigen::Index>(p)) * g(a, static_cast<Eigen::Index>(q)) *
                      covariance(static_cast<Eigen::Index>(*position[params[p]]),
                                 static_cast<Eigen::Index>(*position[params[q]]));
        }
      }
    }
    return std::sqrt(std::max(variance, 0.0));
  };

  OriginUncertainty out;
  {
    // The transmitter base: the inverse of the hand's pose in the transmitter frame.
    constexpr std::array<std::size_t, 6> kTx = {0, 1, 2, 3, 4, 5};
    Eigen::MatrixXd g(3, 6);
    for (std::size_t p = 0; p < 6; ++p) {
      std::array<double, 6> a{}, b{};
      std::copy_n(x.begin(), 6, a.begin());
      b = a;
      a[p] += kHessianStep;
      b[p] -= kHessianStep;
      const Vec3 d = pose_inverse(Vec3(a[0], a[1], a[2]), Vec3(a[3], a[4], a[5])).pos -
                     pose_inverse(Vec3(b[0], b[1], b[2]), Vec3(b[3], b[4], b[5])).pos;
      g.col(static_cast<Eigen::Index>(p)) = d / (2.0 * kHessianStep);
    }
    out.origins.push_back({"emf_tx_base_fixed", spread(kTx, g)});
  }
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const std::size_t base = finger_param_offset(f);
    for (std::size_t b = 0; b < 3; ++b) {
      const std::array<std::size_t, 1> bone = {base + 2 + b};
      out.origins.push_back({bone_joint_name(f, b), spread(bone, Eigen::MatrixXd::Ones(1, 1))});
    }
    const std::array<std::size_t, 3> coil = {base + 5, base + 6, base + 7};
    out.origins.push_back({coil_joint_name(f), spread(coil, Eigen::MatrixXd::Identity(3, 3))});
  }
  for (const OriginSpread& o : out.origins) {
    if (o.sigma_mm > out.worst_mm || out.worst_joint.empty()) {
      out.worst_mm = o.sigma_mm;
      out.worst_joint = o.joint;
    }
  }
  return out;
}

}  // namespace zarn::gauge
