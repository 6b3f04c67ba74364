#include "live/glove_motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <numbers>

#include <Eigen/Geometry>

#include "live/imu_mount_stance.hpp"
#include "live/wearer_hand.hpp"

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/algo/mirror.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::sim::live {
namespace {

using gauge::Mat3;
using gauge::Vec3;

// y negated: what the left hand's model is of the right one's.
const Mat3& mirror() {
  static const Mat3 m = Vec3(1, -1, 1).asDiagonal();
  return m;
}

CoilPose plain(const gauge::Pose& p) {
  CoilPose out;
  for (int r = 0; r < 3; ++r) {
    out.position_mm[static_cast<std::size_t>(r)] = p.position[r];
    for (int c = 0; c < 3; ++c) out.rotation[static_cast<std::size_t>(3 * r + c)] = p.rotation(r, c);
  }
  return out;
}

constexpr double kGravity = 9.80665;

// Each IMU's own turn against its segment: a seeded axis and an angle from 10° to 40°.
std::optional<std::array<Mat3, kImuSensors>> imu_mounts(std::uint64_t mount_seed) {
  if (mount_seed == 0) return std::nullopt;
  std::array<Mat3, kImuSensors> out;
  for (std::size_t s = 0; s < kImuSensors; ++s) {
    Vec3 axis;
    do {
      axis = Vec3(noise(mount_seed, 0x3A0 + s, 0), noise(mount_seed, 0x3A0 + s, 1), noise(mount_seed, 0x3A0 + s, 2));
    } while (axis.norm() < 0.1);  // the hash is fixed, so this ends on the first or a very near draw
    const double deg = 25.0 + 15.0 * noise(mount_seed, 0x3B0 + s);
    out[s] = Eigen::AngleAxisd(deg * std::numbers::pi / 180, axis.normalized()).toRotationMatrix();
  }
  return out;
}

// The hand frame of the IMU fusion in terms of the side's hand frame, with the axes a glove's mounting calibration
// gives its segments: its -y the axis about which the hand closes (x on the right; -x on the left, whose flexion
// angles are the right's negated), its z the axis about which the fingers turn toward the thumb (-y: the model's
// positive abduction turns them away from it), and x = y × z (toward the wrist on the right, the fingertips on the
// left).
Mat3 fusion_from_hand(bool right) {
  const Mat3 m = (Mat3() << 0, 0, 1, -1, 0, 0, 0, -1, 0).finished();
  return right ? m : Mat3(m * Vec3(-1, 1, -1).asDiagonal());
}

}  // namespace

static_assert(kGloveAngles == gauge::kHandAngles);

struct GloveMotion::Model {
  gauge::HandModel hand;
  std::optional<std::array<Mat3, kImuSensors>> mounts;

  // Orientation of an IMU in the world (z up): 0 the palm, 1 to 5 the fingertips.
  Mat3 sensor_in_world(const GloveMotion& g, std::size_t sensor, double t) const;
  // The hand in the world (right-hand form).
  Mat3 forearm(const GloveMotion& g, double t) const;
  // The orientation the fingertips follow: the hand's, or while they are planted the hand's when they were put down.
  Mat3 fingertips_hand(const GloveMotion& g, double t) const;
  // Where an IMU is in the world, metres; the palm's stays at the origin.
  Vec3 sensor_position(const GloveMotion& g, std::size_t sensor, double t) const;
};

GloveMotion::GloveMotion(bool right, std::uint64_t seed, std::uint64_t mount_seed, std::uint64_t hand_seed)
    : right_(right),
      model_(std::make_unique<const Model>(Model{.hand = wearer_hand(hand_seed), .mounts = imu_mounts(mount_seed)})),
      wearer_(model_->hand, seed) {}

GloveMotion::~GloveMotion() = default;

std::array<double, kGloveAngles> GloveMotion::angles(double t) const { return wearer_.angles(t); }

std::array<CoilPose, kFingers> GloveMotion::coils(double t) const {
  const auto q = angles(t);
  std::array<CoilPose, kFingers> out;
  const auto planted = wearer_.planted_hand(t);
  for (std::size_t f = 0; f < kFingers; ++f) {
    gauge::Pose p = gauge::finger_fk_root(model_->hand, f, gauge::finger_angles(q, f)).frames[5];
    if (planted) {
      // A planted coil keeps its orientation in the world while the transmitter turns with the hand; it stays where
      // the pose puts it, which is all an orientation fit looks at.
      const Mat3 in_hand = gauge::finger_frames_in_hand(model_->hand, f, gauge::finger_angles(q, f))[5].rotation;
      const Mat3 hand_from_tx = in_hand * p.rotation.transpose();
      p.rotation = hand_from_tx.transpose() * model_->forearm(*this, t).transpose() * matrix_of_rows(*planted) * in_hand;
    }
    if (!right_) p = {mirror() * p.rotation * mirror(), mirror() * p.position};
    out[f] = plain(p);
  }
  return out;
}

ImuReading GloveMotion::imu(std::size_t sensor, double t) const {
  // The gyroscope sees the turn to the next millisecond; the accelerometer sees gravity and the sensor's own
  // acceleration (a central difference over 5 ms either side).
  constexpr double kDt = 0.001, kAccelDt = 0.005;
  const Mat3 now = model_->sensor_in_world(*this, sensor, t);
  const Mat3 next = model_->sensor_in_world(*this, sensor, t + kDt);
  const Eigen::AngleAxisd turn(now.transpose() * next);
  const Vec3 gyro = turn.axis() * (turn.angle() / kDt);
  const Vec3 own = (model_->sensor_position(*this, sensor, t + kAccelDt) - 2 * model_->sensor_position(*this, sensor, t) +
                    model_->sensor_position(*this, sensor, t - kAccelDt)) /
                   (kAccelDt * kAccelDt);
  const Vec3 accel = now.transpose() * (Vec3(0, 0, kGravity) + own);
  return {{gyro.x(), gyro.y(), gyro.z()}, {accel.x(), accel.y(), accel.z()}};
}

GloveTruth GloveMotion::truth(double t) const {
  GloveTruth out;
  const auto q = angles(t);
  for (std::size_t i = 0; i < kGloveAngles; ++i) {
    // Mirroring keeps rotations about y (the abduction joints) and turns those about x and z the other way.
    const bool abduction = i == 2 || (i >= 5 && (i - 5) % 4 == 1);
    out.joint_angles[i] = right_ || abduction ? q[i] : -q[i];
  }
  const auto c = coils(t);
  for (std::size_t f = 0; f < kFingers; ++f) {
    Mat3 r;
    for (int i = 0; i < 9; ++i) r(i / 3, i % 3) = c[f].rotation[static_cast<std::size_t>(i)];
    const Eigen::Quaterniond qc(r);
    out.coils[f].position = {c[f].position_mm[0] / 1000, c[f].position_mm[1] / 1000, c[f].position_mm[2] / 1000};
    out.coils[f].orientation = {qc.x(), qc.y(), qc.z(), qc.w()};
  }
  for (std::size_t s = 0; s < kImuSensors; ++s) {
    const Eigen::Quaterniond qs(model_->sensor_in_world(*this, s, t));
    out.imu_orientation[s] = {qs.x(), qs.y(), qs.z(), qs.w()};
  }
  return out;
}

Mat3 GloveMotion::Model::forearm(const GloveMotion& g, double t) const { return matrix_of_rows(g.wearer_.hand_in_world(t)); }

Mat3 GloveMotion::Model::fingertips_hand(const GloveMotion& g, double t) const {
  const auto planted = g.wearer_.planted_hand(t);
  return planted ? matrix_of_rows(*planted) : forearm(g, t);
}

Mat3 GloveMotion::Model::sensor_in_world(const GloveMotion& g, std::size_t sensor, double t) const {
  Mat3 world = forearm(g, t);
  if (sensor > 0) {
    const std::size_t f = sensor - 1;
    const auto q = g.angles(t);
    world = fingertips_hand(g, t) * gauge::finger_frames_in_hand(hand, f, gauge::finger_angles(q, f))[5].rotation;
  }
  if (!g.right_) world = mirror() * world * mirror();
  if (mounts) world = world * (*mounts)[sensor];
  return world;
}

ImuMountTruth GloveMotion::imu_mount_truth() const {
  const auto side = [this](const Mat3& m) { return right_ ? m : Mat3(mirror() * m * mirror()); };
  const auto mount = [this](std::size_t s) { return model_->mounts ? (*model_->mounts)[s] : Mat3(Mat3::Identity()); };
  // The straight finger's segment is Rx(90°) in the fusion's hand frame, and the model's distal frame is the hand
  // frame there: segment-from-distal is Rx(90°)ᵀ · fusion_from_hand. The IMU sits on the coil.
  const Mat3 fusion = fusion_from_hand(right_);
  const Mat3 rx90 = (Mat3() << 1, 0, 0, 0, 0, -1, 0, 1, 0).finished();
  ImuMountTruth out;
  for (std::size_t f = 0; f < kFingers; ++f) {
    const Mat3 coil = side(gauge::rpy_to_matrix(model_->hand.finger(f).emf_rx_rpy));
    out.r_dh_imu[f] = rows_of(rx90.transpose() * fusion * coil * mount(f + 1));
    out.r_rx_imu[f] = rows_of(mount(f + 1));
  }
  out.b_palm_emf = rows_of(fusion * mount(0));
  out.b_palm_planted = rows_of(side(gauge::rpy_to_matrix(model_->hand.emf_tx_rpy)) * mount(0));
  return out;
}

Vec3 GloveMotion::Model::sensor_position(const GloveMotion& g, std::size_t sensor, double t) const {
  if (sensor == 0) return Vec3::Zero();
  const std::size_t f = sensor - 1;
  const auto q = g.angles(t);
  const Vec3 in_hand = gauge::finger_frames_in_hand(hand, f, gauge::finger_angles(q, f))[5].position / 1000;
  const Vec3 p = fingertips_hand(g, t) * in_hand;
  return g.right_ ? p : Vec3(mirror() * p);
}

}  // namespace zarn::sim::live

namespace zarn::sim {

std::string imu_mount_truth_json(const ImuMountTruth& truth) {
  const auto matrix = [](const std::array<double, 9>& m) {
    std::string out = "[";
    for (std::size_t i = 0; i < 9; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", m[i]);
      out += (i == 0 ? "" : ", ") + std::string(buf);
    }
    return out + "]";
  };
  static constexpr const char* kFingerNames[] = {"thumb", "index", "middle", "ring", "pinky"};
  const auto fingers = [&](const std::array<std::array<double, 9>, 5>& ms) {
    std::string out = "{";
    for (std::size_t f = 0; f < 5; ++f) out += (f == 0 ? "\"" : ", \"") + std::string(kFingerNames[f]) + "\": " + matrix(ms[f]);
    return out + "}";
  };
  return "{\"r_dh_imu\": " + fingers(truth.r_dh_imu) + ", \"r_rx_imu\": " + fingers(truth.r_rx_imu) +
         ", \"b_palm_emf\": " + matrix(truth.b_palm_emf) + ", \"b_palm_planted\": " + matrix(truth.b_palm_planted) +
         "}\n";
}

std::string wearer_hand_urdf(bool right, std::uint64_t hand_seed) {
  auto built = gauge::build_urdf(gauge::base_urdf(), live::wearer_hand(hand_seed));
  if (!built) std::abort();  // the built-in documents are part of the program
  auto wrist_base = gauge::reroot_to_wrist_base(*built);
  if (!wrist_base) std::abort();
  if (right) return std::move(*wrist_base);
  auto left = gauge::mirror_urdf(*wrist_base);
  if (!left) std::abort();
  return std::move(*left);
}

}  // namespace zarn::sim
