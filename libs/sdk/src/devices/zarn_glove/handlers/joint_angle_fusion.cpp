#include "devices/zarn_glove/handlers/joint_angle_fusion.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "devices/zarn_glove/pairing.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;
using core::schemas::HandJointAngles;
using core::schemas::Pose;

constexpr std::string_view kJointAngleFusionTarget = "zarn_sdk::devices::zarn_glove::handlers::hand_joint_angles";
constexpr double kBlendMinStep = 0.008726646259971648;  // 0.5°
constexpr double kBlendTotal = 0.5235987755982988;      // 30°
constexpr double kStallSeconds = 0.2;
constexpr std::uint64_t kStallUs = 200'000;
// At most one record of unpaired frames in this much device time.
constexpr std::uint64_t kUnpairedLogUs = 10'000'000;
constexpr std::array<std::size_t, 5> kFirstFrame{1, 5, 9, 13, 17};

// The fusion time per frame over every device of the process.
struct FusionHealth {
  std::mutex mu;
  double average_ms = 0;
  std::uint64_t frames = 0;

  void add(double ms) {
    std::lock_guard lock(mu);
    average_ms += 0.02 * (ms - average_ms);
    if (++frames % 600 == 0) {
      log::debug(kJointAngleFusionTarget, "hand_joint_angles fusion health (5 fingers): ema={:.2f}ms/frame (EMF ~130Hz => budget 7.7)",
                 average_ms);
    }
  }
};

FusionHealth& fusion_health() {
  static auto* h = new FusionHealth;
  return *h;
}

Vec3d position3d_of(const Pose& p) {
  return {static_cast<double>(p.position[0]), static_cast<double>(p.position[1]), static_cast<double>(p.position[2])};
}

Pose pose_of(const Vec3d& p, const Mat3d& r) {
  Pose out;
  out.position = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
  out.orientation = quaternion_of(r);
  return out;
}

Angles5 angles_of(const core::schemas::FingerJointAngles& f) { return f.angles; }

// Until its first EMF update a filter measures its angles against no EMF anchor, so in the anchored frame that update
// sets up its angle states say nothing, however sure of them the IMU made it. Weighed against that old certainty the
// first correction would leave them where they were, and the filter's own IMU update, back as soon as the EMF drops,
// would then swing the held finger over to the anchor's angles (tens of degrees when the EMF is lost right after the
// gate first opens). Forgetting them lets the first correction put the angles on the EMF's.
constexpr double kUnanchoredAngleVariance = 1.0;  // rad²

void forget_unanchored_angles(algorithms::OnlineFingerKf& kf) {
  for (Eigen::Index i = 0; i < 3; ++i) {
    kf.p.row(i).setZero();
    kf.p.col(i).setZero();
    kf.p(i, i) = kUnanchoredAngleVariance;
  }
}

std::array<double, 4> orientation_of(const core::schemas::EmfPose& emf) {
  const auto& o = emf.pose.orientation;
  return {static_cast<double>(o.x), static_cast<double>(o.y), static_cast<double>(o.z), static_cast<double>(o.w)};
}

// The finger's EMF orientation, when the frame has one, for the filter's planted alignment.
void align_planted(algorithms::OnlineFingerKf& kf, const core::schemas::EmfPose* emf) {
  if (emf) algorithms::online_kf_planted_align(kf, orientation_of(*emf), static_cast<double>(emf->confidence));
}

// Before a filter's first EMF update. The planted alignment waits for a hand at rest, and a gate that first opens
// while the finger moves fast finds none yet: anchored on the finger's own attitude, the hold that follows would turn
// with the palm (tens of degrees in a second's dropout). This frame's orientation sets it instead.
void first_anchor(algorithms::OnlineFingerKf& kf, const core::schemas::EmfPose* emf) {
  forget_unanchored_angles(kf);
  if (emf) algorithms::online_kf_planted_init(kf, orientation_of(*emf));
}

}  // namespace

double fusion_frame_dt(std::optional<double>& t_prev, double t) {
  double dt = 1.0 / 120;
  if (t_prev && t > *t_prev && t - *t_prev < 0.1) dt = t - *t_prev;
  t_prev = t;
  return dt;
}

core::schemas::Quaternion_for_float quaternion_of(const Mat3d& m) {
  double w, x, y, z;
  const double trace = m.trace();
  if (trace > 0) {
    const double s = 0.5 / std::sqrt(trace + 1.0);
    w = 0.25 / s;
    x = (m(2, 1) - m(1, 2)) * s;
    y = (m(0, 2) - m(2, 0)) * s;
    z = (m(1, 0) - m(0, 1)) * s;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(0, 0) - m(1, 1) - m(2, 2));
    w = (m(2, 1) - m(1, 2)) / s;
    x = 0.25 * s;
    y = (m(0, 1) + m(1, 0)) / s;
    z = (m(0, 2) + m(2, 0)) / s;
  } else if (m(1, 1) > m(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + m(1, 1) - m(0, 0) - m(2, 2));
    w = (m(0, 2) - m(2, 0)) / s;
    x = (m(0, 1) + m(1, 0)) / s;
    y = 0.25 * s;
    z = (m(1, 2) + m(2, 1)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + m(2, 2) - m(0, 0) - m(1, 1));
    w = (m(1, 0) - m(0, 1)) / s;
    x = (m(0, 2) + m(2, 0)) / s;
    y = (m(1, 2) + m(2, 1)) / s;
    z = 0.25 * s;
  }
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(w)};
}

HandFusion::HandFusion(std::string serial, bool is_right, SdkParamStorePtr store)
    : serial_(std::move(serial)), is_right_(is_right), store_(std::move(store)) {
  thumb_base_rpy_ = is_right ? std::array<double, 3>{-0.507467, -0.30885, 1.400531}
                             : std::array<double, 3>{0.507467, -0.30885, -1.400531};
}

void HandFusion::on_frame(const EmfPoseArray& poses, const algorithms::HandSolveResult& solved,
                          const HandJointAngles& angles) {
  if (synthesized_consumers_active(serial_)) {
    fuse(poses, solved, angles);
  } else if (bound()) {
    unbind();
  }
}

void HandFusion::clear_per_finger() {
  gates_ = {};
  stalls_ = {};
  t_prev_.reset();
}

void HandFusion::bind() {
  const double sigma = is_right_ ? 1.0 : -1.0;
  clear_per_finger();
  for (std::size_t k = 0; k < kKfFingers.size(); ++k) {
    auto filter = kf_state_for(*store_, is_right_, kKfFingers[k]);
    {
      std::lock_guard lock(filter->mu);
      filter->kf.mirror = is_right_;
      filter->kf.s0 = sigma;
      filter->kf.s1 = -1.0;
      filter->kf.s2 = sigma;
      filter->kf.s3 = sigma;
    }
    {
      std::lock_guard lock(filter->mu);
      filter->imu.set_paired(filter->kf, true);
    }
    bound_.push_back({std::move(filter), k, kFirstFrame[k]});
    post_[k] = post_filter_new(k == 0, is_right_);
  }
}

void HandFusion::on_skipped(const EmfPoseArray& poses) {
  if (!bound() || !synthesized_consumers_active(serial_)) return;
  if (!paired_in_time(poses.header.timestamp_us, false)) {
    without_emf();
    return;
  }
  for (const Bound& b : bound_) {
    std::lock_guard lock(b.filter->mu);
    align_planted(b.filter->kf, b.finger < poses.poses.size() ? &poses.poses[b.finger] : nullptr);
  }
  without_emf();
}

// No EMF correction comes for a frame passed over or dropped: until the next fused one the filters take their own
// IMU measurement, which they leave out only while the EMF corrects them frame by frame. (Left out over the frames a
// starved host drops, a filter runs on its prediction alone for as long, and a hold from it is off by tens of
// degrees.)
void HandFusion::without_emf() {
  for (const Bound& b : bound_) {
    std::lock_guard lock(b.filter->mu);
    b.filter->kf.emf_valid = false;
  }
}

void HandFusion::unbind() {
  for (const Bound& b : bound_) {
    std::lock_guard lock(b.filter->mu);
    algorithms::online_kf_reset(b.filter->kf);
    b.filter->imu.clear();
    b.filter->imu.set_paired(b.filter->kf, false);
  }
  bound_.clear();
  synthesized_records_remove(serial_);
  clear_per_finger();
}

// A filter whose IMU has stopped coming for longer than a stall is no partner to wait for: the frame goes on without
// it, as for any stall of the IMU stream.
bool HandFusion::paired_in_time(std::uint64_t frame_us, bool count) {
  for (const Bound& b : bound_) {
    std::uint64_t stepped = 0, newest = 0;
    {
      std::lock_guard lock(b.filter->mu);
      b.filter->imu.step_until(b.filter->kf, frame_us);
      stepped = b.filter->imu.stepped_us();
      newest = b.filter->imu.newest_us();
    }
    if (newest == 0) continue;  // no IMU yet
    const bool emf_late = stepped > frame_us + kPairingToleranceUs;
    const bool imu_late = newest + kPairingToleranceUs < frame_us && newest + kStallUs >= frame_us;
    if (!emf_late && !imu_late) continue;
    if (!count) return false;
    ++unpaired_;
    if (!unpaired_logged_us_ || frame_us >= *unpaired_logged_us_ + kUnpairedLogUs || frame_us < *unpaired_logged_us_) {
      unpaired_logged_us_ = frame_us;
      log::warn(kJointAngleFusionTarget,
                "hand_joint_angles fusion: frame at {} us dropped, the {} filter's IMU is at {} us ({} such frames)",
                frame_us, kKfFingers[b.finger], emf_late ? stepped : newest, unpaired_);
    }
    return false;
  }
  return true;
}

void HandFusion::fuse(const EmfPoseArray& poses, const algorithms::HandSolveResult& solved,
                      const HandJointAngles& angles) {
  if (angles.fingers.size() < 5 || solved.tip_poses.size() < 5 || solved.joint_frames.size() <= 20) return;
  const auto started = std::chrono::steady_clock::now();
  if (!bound()) bind();
  if (!paired_in_time(angles.header.timestamp_us, true)) {
    without_emf();
    return;
  }

  const double dt = fusion_frame_dt(t_prev_, static_cast<double>(angles.header.timestamp_us) * 1e-6);

  std::vector<FkEntry> fk;
  std::vector<FusedEntry> fused;
  for (const Bound& b : bound_) {
    const std::size_t k = b.finger, j = b.first_frame;
    const core::schemas::EmfPose* emf = k < poses.poses.size() ? &poses.poses[k] : nullptr;
    const double c = emf ? static_cast<double>(emf->confidence) : 0.0;
    const bool was = gates_[k].usable;
    const bool usable = emf_gate(gates_[k], c, dt);
    PostFilterState& pf = post_[k];
    const auto at = [&](std::size_t n) { return position3d_of(solved.joint_frames[n].pose); };
    update_finger_geometry(pf, at(j), at(j + 1), at(j + 2), at(j + 3));
    const Angles5 e = angles_of(angles.fingers[k]);

    Angles5 out;
    bool emf_used = false;
    {
      std::lock_guard lock(b.filter->mu);
      algorithms::OnlineFingerKf& kf = b.filter->kf;
      align_planted(kf, emf);
      kf.emf_valid = usable;
      if (!was && kf.emf_used && usable) algorithms::online_kf_begin_blend(kf, kBlendMinStep, kBlendTotal);

      // The filter has not stepped for a while (its IMU stream stalls): the blend moves on with the frames.
      StallAccumulator& stall = stalls_[k];
      bool fires = false;
      if (stall.valid && kf.update_count == stall.last_update_count) {
        stall.seconds += std::max(dt, 0.0);
        fires = stall.seconds >= kStallSeconds;
      } else {
        stall.seconds = 0;
      }
      stall.last_update_count = kf.update_count;
      stall.valid = true;
      if (usable && fires) algorithms::online_kf_advance_blend(kf, dt, 1.0);

      if (k == 0) {
        const Vec3d origin = at(j);
        algorithms::online_kf_set_thumb_geometry(kf, thumb_base_rpy_, pf.lengths[0], pf.lengths[1], pf.lengths[2],
                                                 {origin.x(), origin.y(), origin.z()});
      }
      if (usable) {
        if (!kf.emf_used) first_anchor(kf, emf);
        if (k == 0) {
          const Vec3d tip = at(j + 3);
          algorithms::online_kf_emf_update_thumb(kf, {tip.x(), tip.y(), tip.z()});
        } else {
          algorithms::online_kf_emf_update_finger(kf, e[0], e[1], e[2], e[3]);
        }
        b.filter->imu.corrected_at(angles.header.timestamp_us);
      }
      const Angles5 q = algorithms::online_kf_joint_angles(kf);
      const double x = kf.blending ? kf.blend_progress : 1.0;
      emf_used = kf.emf_used;
      if (k == 0) {
        std::optional<Vec3d> tau;
        if (auto tip = algorithms::online_kf_thumb_tip(kf)) tau = Vec3d((*tip)[0], (*tip)[1], (*tip)[2]);
        out = post_filter_thumb(pf, e, q, emf_used, usable, x, tau);
      } else {
        out = post_filter_finger(pf, e, q, emf_used, usable, x);
      }
    }
    const std::uint8_t state = usable ? 0 : (emf_used ? 1 : 2);
    if (pf.geometry_valid) {
      fk.push_back({j, finger_fk(pf, out)});
      fused.push_back({k, out, state});
    }
  }
  fusion_health().add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  if (!fk.empty()) store_records(poses, solved, angles, fk, fused);
}

void HandFusion::store_records(const EmfPoseArray& poses, const algorithms::HandSolveResult& solved,
                               const HandJointAngles& angles, const std::vector<FkEntry>& fk,
                               const std::vector<FusedEntry>& fused) const {
  const core::schemas::FrameHeader header{
      .seq = angles.header.seq, .timestamp_us = angles.header.timestamp_us, .frame_id = is_right_ ? "r_wrist" : "l_wrist"};
  const auto confidence = [&](std::size_t k) {
    return k < poses.poses.size() ? poses.poses[k].confidence : 1.0f;
  };
  const auto entry_of_finger = [&](std::size_t k) -> const FkEntry* {
    for (const FkEntry& e : fk) {
      if ((e.first_frame - 1) / 4 == k) return &e;
    }
    return nullptr;
  };

  auto tips = std::make_shared<core::schemas::FingertipPoses>();
  tips->header = header;
  for (std::size_t k = 0; k < solved.tip_poses.size(); ++k) {
    core::schemas::FingertipPose p;
    if (const FkEntry* e = entry_of_finger(k)) {
      p.pose = pose_of(e->fk.positions[3], e->fk.rotations[2]);
    } else {
      p.pose = solved.tip_poses[k];
    }
    p.confidence = confidence(k);
    tips->poses.push_back(p);
  }

  auto skeleton = std::make_shared<core::schemas::HandSkeleton>();
  skeleton->header = header;
  for (std::size_t n = 0; n < solved.joint_frames.size(); ++n) {
    core::schemas::SkeletonJoint joint;
    joint.name = solved.joint_frames[n].name;
    joint.pose = solved.joint_frames[n].pose;
    for (const FkEntry& e : fk) {
      if (n < e.first_frame || n > e.first_frame + 3) continue;
      const std::size_t i = n - e.first_frame;
      Mat3d r = e.fk.rotations[std::min<std::size_t>(i, 2)];
      if (i == 0 && e.first_frame == 1) r = Mat3d::Identity();  // the thumb's base frame keeps no rotation
      joint.pose = pose_of(e.fk.positions[i], r);
      break;
    }
    joint.confidence = (n >= 1 && n <= 20 && (n - 1) / 4 < poses.poses.size()) ? poses.poses[(n - 1) / 4].confidence
                                                                                : 1.0f;
    skeleton->joints.push_back(std::move(joint));
  }

  auto fused_angles = std::make_shared<core::schemas::FusedHandJointAngles>();
  fused_angles->header = angles.header;  // the solution's, as the plain stream has it
  for (const auto& f : angles.fingers) fused_angles->fingers.push_back({f.angles, f.confidence, 0});
  for (const FusedEntry& f : fused) {
    if (f.finger >= fused_angles->fingers.size()) continue;
    fused_angles->fingers[f.finger].angles = f.angles;
    fused_angles->fingers[f.finger].state = f.state;
  }

  synthesized_tip_poses_store().set(serial_, std::move(tips));
  synthesized_skeleton_store().set(serial_, std::move(skeleton));
  synthesized_fused_angles_store().set(serial_, std::move(fused_angles));
}

}  // namespace zarn::sdk::glove
