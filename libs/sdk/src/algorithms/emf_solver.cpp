/*
 * Turns raw amplitude and phase readings into poses: phases give each reading its sign,
 * calibration scales the signed matrix, and its norm and SVD yield range, direction and rotation.
 * emf_solver_new sizes the per-channel vectors, emf_solver_load_spatial may then fill slots that
 * replace the legacy gains and phases, and emf_solve runs per frame. Solving a channel only reads
 * the solver; emf_solve then settles signs against the stored references and updates them, so the
 * order of frames matters.
 */
#include "algorithms/emf_solver.hpp"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms {
namespace {

namespace log = rt::log;
using Eigen::Matrix3f;
using Eigen::Vector3f;
using Eigen::Vector4f;

constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeHalfPi = 4.712389f;
constexpr float kTwoPi = 6.2831855f;

Matrix3f row_major(const float* v) {
  Matrix3f m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = v[3 * r + c];
  }
  return m;
}

// -1 when the phase lies strictly inside (π/2, 3π/2), else +1 (a NaN phase too).
float phase_sign(float d) {
  // fmod keeps the dividend's sign, so a negative remainder is moved up by one turn: -3.0 becomes
  // about 3.28, which lies between 1.57 and 4.71 and gives -1.
  float w = std::fmod(d, kTwoPi);
  if (w < 0) w += kTwoPi;
  return (w > kHalfPi && w < kThreeHalfPi) ? -1.0f : 1.0f;
}

// x, y, z, w of a rotation matrix; strict comparisons, no normalisation.
Vector4f quaternion_of(const Matrix3f& m) {
  const float tr = m(0, 0) + m(1, 1) + m(2, 2);
  // The branches keep the divisor k away from zero. A half turn about x, diag(1, -1, -1), has
  // trace -1 and takes the next branch: k = 2 * sqrt(4) = 4, so x = 1 and the rest are 0.
  if (tr > 0) {
    const float k = 2 * std::sqrt(tr + 1);
    return {(m(2, 1) - m(1, 2)) / k, (m(0, 2) - m(2, 0)) / k, (m(1, 0) - m(0, 1)) / k, k / 4};
  }
  if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const float k = 2 * std::sqrt(1 + m(0, 0) - m(1, 1) - m(2, 2));
    return {k / 4, (m(0, 1) + m(1, 0)) / k, (m(0, 2) + m(2, 0)) / k, (m(2, 1) - m(1, 2)) / k};
  }
  if (m(1, 1) > m(2, 2)) {
    const float k = 2 * std::sqrt(1 + m(1, 1) - m(0, 0) - m(2, 2));
    return {(m(0, 1) + m(1, 0)) / k, k / 4, (m(1, 2) + m(2, 1)) / k, (m(0, 2) - m(2, 0)) / k};
  }
  const float k = 2 * std::sqrt(1 + m(2, 2) - m(0, 0) - m(1, 1));
  return {(m(0, 2) + m(2, 0)) / k, (m(1, 2) + m(2, 1)) / k, k / 4, (m(1, 0) - m(0, 1)) / k};
}

bool all_finite(const std::array<float, 9>& v) {
  return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

float frobenius(const std::array<float, 9>& v) { return row_major(v.data()).norm(); }

// The defaults are the pose a failed channel reports. solved tells emf_solve whether the result
// may replace the channel's references.
struct ChannelResult {
  Vector3f position = Vector3f::Zero();
  Vector4f orientation{0, 0, 0, 1};
  float confidence = 0;
  bool solved = false;
};

}  // namespace

EmfSolver emf_solver_new(const core::schemas::EmfCalibrationData& calibration) {
  EmfSolver s;
  const std::size_t n = calibration.channels.size();
  s.channels = calibration.channels;
  s.sgm.resize(n);
  s.fixed_phase.resize(n);
  s.spatial.resize(n);
  s.position_ref.resize(n);
  s.orientation_ref.resize(n);
  if (n == 0) {
    log::warn(kEmfSolverTarget, "EMF calibration has no channels; solver will output empty poses");
    return s;
  }
  const auto& tx = calibration.channels[0].tx_coef;  // channel 0's transmitter coefficients serve every channel
  for (std::size_t c = 0; c < n; ++c) {
    const auto& rx = calibration.channels[c].rx_coef;
    for (int r = 0; r < 3; ++r) {
      for (int t = 0; t < 3; ++t) s.sgm[c](r, t) = rx[r] * tx[t];
    }
    s.fixed_phase[c] = row_major(calibration.channels[c].fixed_phase.data());
    // Only a warning: the channel keeps its place, and a spatial slot loaded later bypasses this
    // matrix altogether.
    if (s.sgm[c].norm() < 1e-20f) {
      log::warn(kEmfSolverTarget,
                "EMF channel {} has near-zero SGM matrix, pose solving for this channel will produce invalid results",
                c);
    }
  }
  return s;
}

std::size_t emf_solver_load_spatial(EmfSolver& solver, const core::schemas::EmfSpatialCalibrationData& spatial) {
  std::size_t filled = 0;
  for (const auto& entry : spatial.channels) {
    const auto id = entry.rx_id;
    const auto& rt = entry.runtime;
    if (id >= solver.size()) {
      log::warn(kEmfSolverTarget, "EMF spatial calibration rx_id {} out of range (channels={}); skipped", id,
                solver.size());
      continue;
    }
    // Only an accepted entry fills a slot, so a valid entry still counts after a rejected one with
    // the same rx_id.
    if (solver.spatial[id]) {
      log::warn(kEmfSolverTarget, "EMF spatial calibration rx_id {} duplicated; keeping the first", id);
      continue;
    }
    if (!all_finite(rt.rx_full_correction_matrix) || !all_finite(rt.tx_full_correction_matrix) ||
        !all_finite(rt.fixed_phase)) {
      log::warn(kEmfSolverTarget, "EMF spatial calibration rx_id {} has non-finite values; skipped", id);
      continue;
    }
    if (frobenius(rt.rx_full_correction_matrix) < 1e-20f || frobenius(rt.tx_full_correction_matrix) < 1e-20f) {
      log::warn(kEmfSolverTarget, "EMF spatial calibration rx_id {} has a zero correction matrix; skipped", id);
      continue;
    }
    solver.spatial[id] = EmfSpatialSlot{row_major(rt.rx_full_correction_matrix.data()),
                                        row_major(rt.tx_full_correction_matrix.data()).transpose(),
                                        row_major(rt.fixed_phase.data())};
    ++filled;
  }
  return filled;
}

namespace {

// Steps 2 to 14 for one channel whose 18 values are all present.
ChannelResult solve_channel(const EmfSolver& solver, std::size_t c, const float* block, const float* tx_amp,
                            const float* tx_phase) {
  ChannelResult out;
  const Matrix3f a = row_major(block);
  const Matrix3f p = row_major(block + 9);
  const auto& slot = solver.spatial[c];
  const Matrix3f& phi = slot ? slot->phase : solver.fixed_phase[c];
  // All three columns are divided or none, so they stay on one scale; absent feedback leaves zeros
  // here and the raw amplitudes are used.
  const bool normalise = tx_amp[0] > 1e-10f && tx_amp[1] > 1e-10f && tx_amp[2] > 1e-10f;
  Matrix3f s;
  for (int r = 0; r < 3; ++r) {
    for (int t = 0; t < 3; ++t) {
      const float sign = phase_sign(p(r, t) - tx_phase[t] - phi(r, t));
      const float amp = normalise ? a(r, t) / tx_amp[t] : a(r, t);
      s(r, t) = amp * sign;
    }
  }
  Matrix3f corrected;
  if (slot) {
    // Negating a row flips the determinant's sign without changing any magnitude, so the spatial
    // correction never starts from a positive determinant.
    if (s.determinant() > 0) s.row(2) = -s.row(2);
    corrected = slot->rx * s * slot->tx_transpose;
  } else {
    corrected = s.cwiseProduct(solver.sgm[c]);
  }
  // A NaN or infinity from the device must reach neither the SVD nor the references.
  if (!corrected.allFinite()) {
    log::warn(kEmfSolverTarget, "EMF channel {} corrected amplitude matrix is not finite, using default pose", c);
    return out;
  }
  const float m = corrected.norm();
  // Guards the negative power below, which grows without bound as m nears 0. Unlike the non-finite
  // case, this sets solved, so the zero position and identity quaternion become references.
  if (m < 1e-10f) {
    log::warn(kEmfSolverTarget,
              "EMF channel {} corrected amplitude matrix is near-zero (norm={}), likely due to missing/invalid "
              "calibration data",
              c, m);
    out.solved = true;
    return out;
  }
  // A dipole's field falls with the cube of the distance, hence the inverse cube root: m = 0.001
  // gives 10, and 0.01 after the division by 1000.
  const float range = std::pow(m, -1.0f / 3.0f);
  const Eigen::JacobiSVD<Matrix3f> svd(corrected, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Vector3f sigma = svd.singularValues();
  const Matrix3f& u = svd.matrixU();
  const Matrix3f& v = svd.matrixV();
  out.position = v.col(0) * range / 1000.0f;
  // Flipping the signs of a matching pair of u and v columns cancels out here, so the rotation
  // does not depend on the SVD's choice of signs. The position, taken from v.col(0) alone, does.
  Matrix3f rot = (u * Vector3f(1, -1, -1).asDiagonal() * v.transpose()).transpose();
  if (rot.determinant() < 0) rot = rot * Vector3f(1, 1, -1).asDiagonal();
  out.orientation = quaternion_of(rot);
  const float quarter = sigma.sum() / 4;
  if (quarter > 1e-10f) {
    // Eigen sorts singular values in decreasing order, so sigma[0] is the one compared with 2.
    // Values 2.2, 1, 0.8 give quarter = 1, e = (0.2, 0, -0.2) and a confidence of about 0.72.
    const Vector3f e(sigma[0] / quarter - 2, sigma[1] / quarter - 1, sigma[2] / quarter - 1);
    out.confidence = std::max(0.0f, 1.0f - e.norm());
  }
  out.solved = true;
  return out;
}

}  // namespace

core::schemas::EmfPoseArray emf_solve(EmfSolver& solver, const core::schemas::EmfRawData& frame,
                                      std::string_view frame_id) {
  core::schemas::EmfPoseArray out;
  out.header.seq = frame.header.seq;
  out.header.timestamp_us = frame.header.timestamp_us;
  out.header.frame_id = std::string(frame_id);
  const std::size_t n = solver.size();
  if (n == 0) return out;

  const auto& data = frame.data;
  const std::size_t len = data.size();
  float tx_amp[3] = {0, 0, 0};
  float tx_phase[3] = {0, 0, 0};
  // Each channel takes 18 values, nine amplitudes then nine phases; three transmitter amplitudes
  // and three phases follow the last channel. With 5 channels those are indexes 90 to 95.
  if (len < 18 * n + 6) {
    log::debug(kEmfSolverTarget, "EMF raw data missing TX feedback (len={}, expected>={}), using defaults", len,
               18 * n + 6);
  } else {
    for (std::size_t t = 0; t < 3; ++t) {
      tx_amp[t] = data[18 * n + t];
      tx_phase[t] = data[18 * n + 3 + t];
    }
  }

  std::vector<ChannelResult> results(n);
  for (std::size_t c = 0; c < n; ++c) {
    if (18 * c + 18 > len) {
      log::warn(kEmfSolverTarget, "EMF channel {} data incomplete (offset={}, need={}, have={}), using default pose",
                c, 18 * c, 18, len > 18 * c ? len - 18 * c : 0);
      continue;
    }
    results[c] = solve_channel(solver, c, data.data() + 18 * c, tx_amp, tx_phase);
  }

  out.poses.resize(n);
  for (std::size_t c = 0; c < n; ++c) {
    auto& r = results[c];
    if (const auto& q = solver.position_ref[c]) {
      // The matrix fits v and -v alike, so the sign nearer the last position wins: with reference
      // (0, 0, 1), a result of (0, 0, -0.9) becomes (0, 0, 0.9). A tie keeps the sign.
      if ((-r.position - *q).norm() < (r.position - *q).norm()) r.position = -r.position;
    }
    auto& pose = out.poses[c];
    if (!r.solved) continue;  // the default pose; the references stay
    solver.position_ref[c] = r.position;
    // q and -q are the same rotation; a negative dot product means the other sign lies closer to
    // the last output.
    if (const auto& o = solver.orientation_ref[c]; o && r.orientation.dot(*o) < 0) r.orientation = -r.orientation;
    solver.orientation_ref[c] = r.orientation;
    pose.pose.position = {r.position.x(), r.position.y(), r.position.z()};
    pose.pose.orientation = {r.orientation[0], r.orientation[1], r.orientation[2], r.orientation[3]};
    pose.confidence = r.confidence;
  }
  return out;
}

void emf_solver_flip_channel(EmfSolver& solver, std::size_t c) {
  // Does nothing when c is out of range or the channel has no reference yet.
  if (c < solver.size() && solver.position_ref[c]) *solver.position_ref[c] = -*solver.position_ref[c];
}

}  // namespace zarn::sdk::algorithms
