#include "live/emf_synth.hpp"

#include <cmath>
#include <numbers>

#include <Eigen/Geometry>

#include "zarn/gauge/algo/geometry.hpp"

namespace zarn::sim::live {
namespace {

using gauge::Mat3;
using gauge::Vec3;
using Quat = Eigen::Quaterniond;

constexpr double kPi = std::numbers::pi;

// The transmitter's feedback: amplitudes and phases of its three coils.
constexpr double kTxAmplitude[3] = {0.92, 1.00, 1.07};
constexpr double kTxPhase[3] = {0.12, -0.08, 0.21};

// How the host's glove handler turns the solver's transmitter frame into the hand model's (a fixed remap of
// the axes and two quaternion factors), and a right hand's half turn about z after that. The inverses here
// take a coil pose of the hand model back into the solver's frame.
Vec3 remap(const Vec3& p) { return {-p.x(), p.z(), p.y()}; }  // its own inverse
Vec3 half_turn(const Vec3& p) { return {-p.x(), -p.y(), p.z()}; }
Quat half_turn(const Quat& q) { return {q.w(), -q.x(), -q.y(), q.z()}; }
const Quat& q_a() {
  static const Quat q = Quat(-0.5, 0.5, 0.5, -0.5).normalized();  // (x, y, z, w) = (0.5, 0.5, -0.5, -0.5)
  return q;
}
const Quat& q_b() {
  static const Quat q = Quat(0.0, 0.0, 0.70710677, 0.70710677).normalized();  // (0, 0.707, 0.707, 0)
  return q;
}

struct SolverPose {
  Vec3 position_mm;
  Mat3 rotation;
};

SolverPose to_solver_frame(const CoilPose& coil, bool right) {
  Vec3 p(coil.position_mm[0], coil.position_mm[1], coil.position_mm[2]);
  Quat q(Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(coil.rotation.data()));
  if (right) {
    p = half_turn(p);
    q = half_turn(q);
  }
  const Quat qs = q_b().conjugate() * q * q_a().conjugate();
  return {remap(p), qs.normalized().toRotationMatrix()};
}

double wrap(double a) { return std::remainder(a, 2 * kPi); }

}  // namespace

wire::EmfCalibrationData emf_calibration(std::uint64_t seed) {
  wire::EmfCalibrationData cal;
  for (std::size_t c = 0; c < kEmfChannels; ++c) {
    wire::EmfChannelCalibration ch;
    ch.channel_id = static_cast<std::uint8_t>(c);
    for (std::size_t k = 0; k < 3; ++k) {
      ch.rx_coef[k] = static_cast<float>(1.0 + 0.04 * noise(seed, 0xCA1, c, k));
      ch.tx_coef[k] = static_cast<float>(1.0 + 0.03 * noise(seed, 0xCA2, k));  // the host reads channel 0's
    }
    for (std::size_t k = 0; k < 9; ++k) ch.fixed_phase[k] = static_cast<float>(0.25 * noise(seed, 0xCA3, c, k));
    cal.channels.push_back(ch);
  }
  return cal;
}

std::vector<float> emf_raw_frame(const wire::EmfCalibrationData& calibration,
                                 std::span<const CoilPose, kEmfChannels> coils, bool right, std::uint64_t seed,
                                 std::uint32_t seq) {
  std::vector<float> out(kEmfFrameValues);
  double tx_amp[3], tx_phase[3];
  for (std::size_t t = 0; t < 3; ++t) {
    tx_amp[t] = kTxAmplitude[t] * (1.0 + 0.001 * noise(seed, 0xE1, seq, t));
    tx_phase[t] = kTxPhase[t] + 0.002 * noise(seed, 0xE2, seq, t);
    out[18 * kEmfChannels + t] = static_cast<float>(tx_amp[t]);
    out[18 * kEmfChannels + 3 + t] = static_cast<float>(tx_phase[t]);
  }
  const auto& tx_coef = calibration.channels.at(0).tx_coef;
  for (std::size_t c = 0; c < kEmfChannels; ++c) {
    const auto& ch = calibration.channels.at(c);
    const SolverPose pose = to_solver_frame(coils[c], right);
    const double r = pose.position_mm.norm();
    const Vec3 u = pose.position_mm / r;
    const Mat3 coupling = pose.rotation.transpose() * (3.0 * u * u.transpose() - Mat3::Identity()) /
                          (std::sqrt(6.0) * r * r * r);
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t col = 0; col < 3; ++col) {
        const std::size_t k = 3 * row + col;
        // The host multiplies the signed, feedback-normalised amplitude by rx_coef[row] * tx_coef[col].
        const double gain = static_cast<double>(ch.rx_coef[row]) * static_cast<double>(tx_coef[col]);
        const double signed_amp = coupling(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(col)) / gain;
        const double amp = std::abs(signed_amp) * tx_amp[col] * (1.0 + 0.002 * noise(seed, 0xE3, seq, 9 * c + k));
        const double phase = tx_phase[col] + static_cast<double>(ch.fixed_phase[k]) + (signed_amp < 0 ? kPi : 0.0) +
                             0.01 * noise(seed, 0xE4, seq, 9 * c + k);
        out[18 * c + k] = static_cast<float>(amp);
        out[18 * c + 9 + k] = static_cast<float>(wrap(phase));
      }
    }
  }
  return out;
}

}  // namespace zarn::sim::live
