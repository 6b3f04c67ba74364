#include "zarn/sim/emf_synth.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <numbers>

#include <Eigen/Geometry>

#include "live/noise.hpp"
#include "zarn/gauge/algo/geometry.hpp"

namespace zarn::sim {
namespace {

using gauge::Mat3;
using gauge::Vec3;
using Quat = Eigen::Quaterniond;

constexpr double kPi = std::numbers::pi;

// The transmitter's feedback: amplitudes and phases of its three coils.
constexpr double kTxAmplitude[3] = {0.92, 1.00, 1.07};
// The receivers report amplitudes on their converter's scale, a live coupling reading well above 1; the receiver
// coefficients take them back to the coupling's units (mm^-3, about 1e-6 at a fingertip's distance).
constexpr double kRxScale = 1e-7;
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

using RowMajor3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using live::noise;

// The dipole coupling of a coil (mm), in the solver's frame.
Mat3 coupling_of(const CoilPose& coil, bool right) {
  const SolverPose pose = to_solver_frame(coil, right);
  const double r = pose.position_mm.norm();
  const Vec3 u = pose.position_mm / r;
  return pose.rotation.transpose() * (3.0 * u * u.transpose() - Mat3::Identity()) / (std::sqrt(6.0) * r * r * r);
}

// What the device measures of a signed value: its magnitude scaled by the transmitter coil's feedback, and its
// sign as a half turn on top of the feedback phase and the calibration's phase.
void measure(std::vector<float>& out, std::size_t c, std::size_t k, double signed_amp, double tx_amp,
             double tx_phase, double fixed_phase, std::uint64_t seed, std::uint32_t seq) {
  const double amp = std::abs(signed_amp) * tx_amp * (1.0 + 0.002 * noise(seed, 0xE3, seq, 9 * c + k));
  const double phase = tx_phase + fixed_phase + (signed_amp < 0 ? kPi : 0.0) + 0.01 * noise(seed, 0xE4, seq, 9 * c + k);
  out[18 * c + k] = static_cast<float>(amp);
  out[18 * c + 9 + k] = static_cast<float>(wrap(phase));
}

// What a lost receiver reads: noise of the coupling's strength, shaped so that its singular values never look
// like a dipole's 2 : 1 : 1.
Mat3 noise_coupling(const Mat3& coupling, std::uint64_t seed, std::uint32_t seq, std::size_t c) {
  const auto rotation = [&](std::uint64_t salt) {
    Quat q(noise(seed, salt, seq, 4 * c), noise(seed, salt, seq, 4 * c + 1), noise(seed, salt, seq, 4 * c + 2),
           noise(seed, salt, seq, 4 * c + 3));
    if (q.norm() < 1e-6) q = Quat::Identity();
    return q.normalized().toRotationMatrix();
  };
  const double scale = coupling.norm() / std::sqrt(4.0 + 1.0 + 0.09);
  return rotation(0xD01) * Vec3(2.0 * scale, scale, 0.3 * scale).asDiagonal() * rotation(0xD02).transpose();
}

}  // namespace

core::schemas::EmfCalibrationData emf_calibration(std::uint64_t seed) {
  core::schemas::EmfCalibrationData cal;
  for (std::size_t c = 0; c < kEmfChannels; ++c) {
    core::schemas::EmfChannelCalibration ch;
    ch.channel_id = static_cast<std::uint8_t>(c);
    for (std::size_t k = 0; k < 3; ++k) {
      ch.rx_coef[k] = static_cast<float>(kRxScale * (1.0 + 0.04 * noise(seed, 0xCA1, c, k)));
      ch.tx_coef[k] = static_cast<float>(1.0 + 0.03 * noise(seed, 0xCA2, k));  // the host reads channel 0's
    }
    for (std::size_t k = 0; k < 9; ++k) ch.fixed_phase[k] = static_cast<float>(0.25 * noise(seed, 0xCA3, c, k));
    cal.channels.push_back(ch);
  }
  return cal;
}

std::optional<EmfSpatialModel> parse_emf_spatial(std::string_view text) {
  if (text == "model1") return EmfSpatialModel::Model1;
  if (text == "model2") return EmfSpatialModel::Model2;
  if (text == "empty") return EmfSpatialModel::Empty;
  return std::nullopt;
}

std::optional<EmfDegrade> parse_emf_degrade(std::string_view text) {
  if (text == "none") return EmfDegrade::None;
  if (text == "cut50") return EmfDegrade::Cut50;
  if (text == "nan-channel") return EmfDegrade::NanChannel;
  if (text == "zero-feedback") return EmfDegrade::ZeroFeedback;
  return std::nullopt;
}

std::optional<core::schemas::EmfSpatialCalibrationData> emf_spatial_calibration(EmfSpatialModel model,
                                                                               std::uint64_t seed) {
  if (model == EmfSpatialModel::None) return std::nullopt;
  core::schemas::EmfSpatialCalibrationData cal;
  if (model == EmfSpatialModel::Empty) return cal;
  cal.model_id = model == EmfSpatialModel::Model1 ? 1 : 2;
  for (std::size_t c = 0; c < kEmfChannels; ++c) {
    core::schemas::EmfSpatialChannel ch;
    ch.rx_id = static_cast<std::uint8_t>(c);
    auto& rt = ch.runtime;
    for (std::size_t k = 0; k < 9; ++k) {
      const double diagonal = (k % 4 == 0) ? 1.0 : 0.0;
      rt.rx_full_correction_matrix[k] = static_cast<float>(diagonal + 0.04 * noise(seed, 0x5A1, c, k));
      rt.tx_full_correction_matrix[k] = static_cast<float>(diagonal + 0.04 * noise(seed, 0x5A2, c, k));
      rt.fixed_phase[k] = static_cast<float>(0.25 * noise(seed, 0x5A3, c, k));
    }
    for (std::size_t k = 0; k < 3; ++k) {
      rt.rx_center_offset_m[k] = static_cast<float>(0.004 * noise(seed, 0x5A4, c, k));
      rt.tx_center_offset_m[k] = static_cast<float>(0.003 * noise(seed, 0x5A5, c, k));
    }
    cal.channels.push_back(ch);
  }
  return cal;
}

std::vector<float> emf_raw_frame(const core::schemas::EmfCalibrationData& calibration,
                                 const core::schemas::EmfSpatialCalibrationData* spatial,
                                 std::span<const CoilPose, kEmfChannels> coils, bool right, std::uint64_t seed,
                                 std::uint32_t seq) {
  static constexpr std::array<bool, kEmfChannels> kNoneLost{};
  return emf_raw_frame(calibration, spatial, coils, right, seed, seq, kNoneLost);
}

std::vector<float> emf_raw_frame(const core::schemas::EmfCalibrationData& calibration,
                                 const core::schemas::EmfSpatialCalibrationData* spatial,
                                 std::span<const CoilPose, kEmfChannels> coils, bool right, std::uint64_t seed,
                                 std::uint32_t seq, std::span<const bool, kEmfChannels> lost) {
  std::vector<float> out(kEmfFrameValues);
  double tx_amp[3], tx_phase[3];
  for (std::size_t t = 0; t < 3; ++t) {
    tx_amp[t] = kTxAmplitude[t] * (1.0 + 0.001 * noise(seed, 0xE1, seq, t));
    tx_phase[t] = kTxPhase[t] + 0.002 * noise(seed, 0xE2, seq, t);
    out[18 * kEmfChannels + t] = static_cast<float>(tx_amp[t]);
    out[18 * kEmfChannels + 3 + t] = static_cast<float>(tx_phase[t]);
  }
  const bool spatial_path = spatial != nullptr && spatial->model_id == 1;
  const auto& tx_coef = calibration.channels.at(0).tx_coef;
  const Mat3 flip_z = Vec3(1, 1, -1).asDiagonal();
  for (std::size_t c = 0; c < kEmfChannels; ++c) {
    Mat3 coupling = coupling_of(coils[c], right);
    if (lost[c]) coupling = noise_coupling(coupling, seed, seq, c);
    if (spatial_path) {
      const auto& rt = spatial->channels.at(c).runtime;
      const Mat3 r = Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(rt.rx_full_correction_matrix.data()).cast<double>();
      const Mat3 t = Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(rt.tx_full_correction_matrix.data()).cast<double>();
      // The host negates the third row when det > 0, then takes R·S·Tᵀ: give it the coupling with its third row
      // negated (det < 0), reported with that row negated again (det > 0).
      const Mat3 s = flip_z * r.inverse() * (flip_z * coupling) * t.transpose().inverse();
      for (std::size_t k = 0; k < 9; ++k) {
        measure(out, c, k, s(static_cast<Eigen::Index>(k / 3), static_cast<Eigen::Index>(k % 3)), tx_amp[k % 3],
                tx_phase[k % 3], rt.fixed_phase[k], seed, seq);
      }
      continue;
    }
    const auto& ch = calibration.channels.at(c);
    for (std::size_t k = 0; k < 9; ++k) {
      // The host multiplies the signed, feedback-normalised amplitude by rx_coef[row] * tx_coef[col].
      const double gain = static_cast<double>(ch.rx_coef[k / 3]) * static_cast<double>(tx_coef[k % 3]);
      const double signed_amp = coupling(static_cast<Eigen::Index>(k / 3), static_cast<Eigen::Index>(k % 3)) / gain;
      measure(out, c, k, signed_amp, tx_amp[k % 3], tx_phase[k % 3], ch.fixed_phase[k], seed, seq);
    }
  }
  return out;
}

std::array<CoilPose, 5> coil_poses(const GloveTruth& truth) {
  std::array<CoilPose, 5> out;
  for (std::size_t f = 0; f < out.size(); ++f) {
    const auto& c = truth.coils[f];
    for (std::size_t k = 0; k < 3; ++k) out[f].position_mm[k] = c.position[k] * 1000;
    const Eigen::Matrix3d r =
        Eigen::Quaterniond(c.orientation[3], c.orientation[0], c.orientation[1], c.orientation[2]).toRotationMatrix();
    for (std::size_t k = 0; k < 9; ++k) {
      out[f].rotation[k] = r(static_cast<Eigen::Index>(k / 3), static_cast<Eigen::Index>(k % 3));
    }
  }
  return out;
}

std::optional<std::size_t> parse_emf_finger(std::string_view text) {
  static constexpr std::array<std::string_view, kEmfChannels> kNames{"thumb", "index", "middle", "ring", "pinky"};
  for (std::size_t f = 0; f < kNames.size(); ++f) {
    if (text == kNames[f] || (text.size() == 1 && text[0] == static_cast<char>('0' + f))) return f;
  }
  return std::nullopt;
}

std::optional<EmfDropout> parse_emf_dropout(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto finger = parse_emf_finger(text.substr(0, colon));
  const std::string number(text.substr(colon + 1));
  char* end = nullptr;
  const double seconds = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  if (!finger || end != number.c_str() + number.size() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return EmfDropout{*finger, seconds};
}

void degrade_emf_frame(std::vector<float>& data, EmfDegrade how) {
  switch (how) {
    case EmfDegrade::None: return;
    case EmfDegrade::Cut50: data.resize(std::min<std::size_t>(data.size(), 50)); return;
    case EmfDegrade::NanChannel:
      if (data.size() >= 36) data[18] = std::numeric_limits<float>::quiet_NaN();
      return;
    case EmfDegrade::ZeroFeedback:
      if (data.size() >= kEmfFrameValues) std::fill(data.end() - 6, data.end(), 0.0f);
      return;
  }
}

}  // namespace zarn::sim
