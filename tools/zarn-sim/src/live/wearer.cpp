#include "live/wearer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <Eigen/Geometry>

#include "live/imu_mount_stance.hpp"
#include "live/noise.hpp"
#include "live/tactile_motions.hpp"
#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/api/calibrate.hpp"
#include "zarn/gauge/api/pose_angles.hpp"

namespace zarn::sim::live {
namespace {

// Open and closed poses of the cycle, radians, in the 21-angle order (thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip;
// then mcp_flex, mcp_abd, pip, dip per long finger). Both lie inside the joint limits.
constexpr WearerAngles kOpen = {
    0.00, 0.00, 0.35, 0.10, 0.05,  // thumb
    0.05, 0.12, 0.05, 0.03,        // index
    0.05, 0.00, 0.05, 0.03,        // middle
    0.05, -0.08, 0.05, 0.03,       // ring
    0.05, -0.18, 0.05, 0.03,       // pinky
};
constexpr WearerAngles kClosed = {
    0.55, 0.60, -0.15, 0.90, 0.80,
    1.25, 0.00, 1.35, 1.00,
    1.25, 0.00, 1.40, 1.00,
    1.25, 0.00, 1.35, 1.00,
    1.20, 0.00, 1.30, 0.95,
};

// The open palm every change of mode passes through, as a person shows it between two poses: fingers straight and
// spread, the thumb swung out. Far enough from every pose (the flat hand's fingers are together) that the change
// always shows.
constexpr WearerAngles kOpenPalm = {
    0.00, -0.20, 0.90, 0.00, 0.00,  // thumb
    -0.10, 0.35, 0.02, 0.02,        // index
    -0.10, 0.05, 0.02, 0.02,        // middle
    -0.10, -0.25, 0.02, 0.02,       // ring
    -0.10, -0.45, 0.02, 0.02,       // pinky
};
constexpr double kOpenTime = 0.15;  // from where the hand was to the open palm
constexpr double kIntoTime = 0.2;   // from the open palm into the new mode
constexpr double kSettleTime = kOpenTime + kIntoTime;
// A held pose's tremor: a few milliradians at 6 to 10 Hz, a few tenths of a millimetre at the fingertips.
constexpr double kTremorRad = 0.003;

const gauge::JointLimits& limits() {
  static const gauge::JointLimits l = gauge::default_joint_limits();
  return l;
}

WearerAngles within_limits(WearerAngles a) {
  for (std::size_t f = 0; f < gauge::kFingerCount; ++f) {
    for (std::size_t k = 0; k < gauge::finger_joint_count(f); ++k) {
      const auto [lo, hi] = limits().fingers[f][k];
      double& v = a[gauge::finger_angle_offset(f) + k];
      v = std::clamp(v, lo, hi);
    }
  }
  return a;
}

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

WearerAngles blend(const WearerAngles& a, const WearerAngles& b, double s) {
  WearerAngles out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] + s * (b[i] - a[i]);
  return out;
}

std::size_t finger_index(const std::string& name) {
  return static_cast<std::size_t>(std::ranges::find(kWearFingers, name) - kWearFingers.begin());
}

// The flexion joints of each finger, whose sum tells how closed it is.
constexpr std::size_t kFlexion[5][3] = {{1, 3, 4}, {5, 7, 8}, {9, 11, 12}, {13, 15, 16}, {17, 19, 20}};

}  // namespace

struct Wearer::Segment {
  WearMode mode;
  double from_s = -std::numeric_limits<double>::infinity();
  WearerAngles start_angles{};  // where the hand was at from_s
  std::vector<double> pose;  // a held pose's angles
  std::shared_ptr<const Segment> before;  // none: the first mode, already settled
};

Wearer::Wearer(const gauge::HandModel& hand, std::uint64_t seed)
    : hand_(std::make_unique<const gauge::HandModel>(hand)),
      seed_(seed),
      cycle_(seed),
      latest_(std::make_shared<const Segment>()) {}

Wearer::~Wearer() = default;

const std::vector<std::vector<double>>& Wearer::poses() const {
  std::lock_guard lock(poses_mu_);
  if (!poses_) poses_ = gauge::pose_angles(*hand_);
  return *poses_;  // never changes once solved
}

std::shared_ptr<Wearer::Segment> Wearer::segment_of(const WearMode& mode) const {
  auto s = std::make_shared<Segment>();
  s->mode = mode;
  if (mode.kind != WearMode::Kind::Hold) return s;
  const auto names = gauge::required_poses();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].first == mode.name) s->pose = poses()[i];
  }
  return s;
}

namespace {

// The segment of `latest` or before it that holds at t.
template <class Segment>
const Segment& segment_in(const Segment& latest, double t) {
  const Segment* s = &latest;
  while (s->before && t < s->from_s) s = s->before.get();
  return *s;
}

}  // namespace

void Wearer::start(const WearMode& mode) {
  auto s = segment_of(mode);
  std::lock_guard lock(mu_);
  latest_ = std::move(s);
}

double Wearer::change(const WearMode& mode, const std::function<double()>& now) {
  auto s = segment_of(mode);  // first, as it may solve the poses
  // A sample takes the latest segment under mu_ after reading its time: one that takes it before this change read
  // a time before the change's moment, and one after it finds the change.
  std::lock_guard lock(mu_);
  const double t = now();
  s->from_s = t;
  s->start_angles = angles_in(segment_in(*latest_, t), t);
  s->before = latest_;
  latest_ = std::move(s);
  return t;
}

const Wearer::Segment& Wearer::segment_at(double t, std::shared_ptr<const Segment>& hold) const {
  {
    std::lock_guard lock(mu_);
    hold = latest_;
  }
  return segment_in(*hold, t);
}

WearerAngles Wearer::cycle_angles(double t) const {
  WearerAngles out{};
  for (std::size_t f = 0; f < kFingers; ++f) {
    const double c = cycle_.closure(f, t);
    const std::size_t first = gauge::finger_angle_offset(f);
    for (std::size_t k = 0; k < gauge::finger_joint_count(f); ++k) {
      const std::size_t i = first + k;
      const auto [lo, hi] = limits().fingers[f][k];
      out[i] = std::clamp(kOpen[i] + c * (kClosed[i] - kOpen[i]), lo, hi);
    }
  }
  return out;
}

std::optional<WearerStance> Wearer::stance(const Segment& s, double t) const {
  const double u = std::max(0.0, s.before ? t - s.from_s - kSettleTime : t);
  switch (s.mode.kind) {
    case WearMode::Kind::ImuRest: return imu_rest_stance();
    case WearMode::Kind::ImuFinger: return imu_finger_stance(finger_index(s.mode.name), s.mode.variant == "palm-side", u);
    case WearMode::Kind::ImuPalm: return imu_palm_stance(s.mode.variant == "one-axis", u);
    case WearMode::Kind::Fidget: return fidget_stance(seed_, u);
    case WearMode::Kind::Cycle:
    case WearMode::Kind::Hold:
    case WearMode::Kind::Motion: break;
  }
  return std::nullopt;
}

WearerAngles Wearer::target(const Segment& s, double t) const {
  switch (s.mode.kind) {
    case WearMode::Kind::Cycle: return cycle_angles(t);
    case WearMode::Kind::Motion: {
      const auto a = tactile_motion_angles(s.mode.name, t);
      return within_limits(a ? *a : kOpen);
    }
    case WearMode::Kind::ImuRest:
    case WearMode::Kind::ImuFinger:
    case WearMode::Kind::ImuPalm:
    case WearMode::Kind::Fidget: return within_limits(stance(s, t)->angles);
    case WearMode::Kind::Hold: break;
  }
  WearerAngles a{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double hz = 8.0 + 2.0 * noise(seed_, 0x7E1, i);
    const double phase = std::numbers::pi * noise(seed_, 0x7E2, i);
    a[i] = (i < s.pose.size() ? s.pose[i] : kOpen[i]) + kTremorRad * std::sin(2 * std::numbers::pi * hz * t + phase);
  }
  return within_limits(a);
}

WearerAngles Wearer::angles(double t) const {
  std::shared_ptr<const Segment> hold;
  return angles_in(segment_at(t, hold), t);
}

WearerAngles Wearer::angles_in(const Segment& s, double t) const {
  if (!s.before) return target(s, t);
  const double u = t - s.from_s;
  if (u < kOpenTime) return blend(s.start_angles, kOpenPalm, smoothstep(u / kOpenTime));
  if (u < kOpenTime + kIntoTime) return blend(kOpenPalm, target(s, t), smoothstep((u - kOpenTime) / kIntoTime));
  return target(s, t);
}

std::array<double, 9> Wearer::forearm(double t) const {
  // The forearm turns the hand slowly: a few tenths of a radian about each axis, periods set apart.
  const double two_pi = 2 * std::numbers::pi;
  const double roll = 0.35 * std::sin(two_pi * t / 7.0 + 0.5 * noise(seed_, 0x011));
  const double pitch = 0.25 * std::sin(two_pi * t / 5.3 + 0.5 * noise(seed_, 0x012));
  const double yaw = 0.6 * std::sin(two_pi * t / 11.0 + 0.5 * noise(seed_, 0x013));
  return rows_of(gauge::rpy_to_matrix(gauge::Vec3(roll, pitch, yaw)));
}

std::array<double, 9> Wearer::hand_of(const Segment& s, double t) const {
  const auto own = [this](const Segment& seg, double at) {
    auto st = stance(seg, at);
    return st ? st->hand : std::nullopt;
  };
  const auto held = own(s, t);
  if (!s.before || t - s.from_s >= kSettleTime || (!held && !own(*s.before, s.from_s))) {
    return held ? *held : forearm(t);
  }
  // A change that holds the hand, or lets it go: from where it was to where the new mode has it once settled.
  const double end = s.from_s + kSettleTime;
  const Eigen::Quaterniond from(matrix_of_rows(hand_of(*s.before, s.from_s)));
  const auto settled = own(s, end);
  const Eigen::Quaterniond to(matrix_of_rows(settled ? *settled : forearm(end)));
  return rows_of(from.slerp(smoothstep((t - s.from_s) / kSettleTime), to).toRotationMatrix());
}

std::array<double, 9> Wearer::hand_in_world(double t) const {
  std::shared_ptr<const Segment> hold;
  return hand_of(segment_at(t, hold), t);
}

std::optional<std::array<double, 9>> Wearer::planted_hand(double t) const {
  std::shared_ptr<const Segment> hold;
  const Segment& s = segment_at(t, hold);
  if (s.before && t - s.from_s < kSettleTime) return std::nullopt;
  const auto now = stance(s, t);
  if (!now || !now->planted) return std::nullopt;
  return stance(s, s.before ? s.from_s + kSettleTime : 0.0)->hand;
}

double Wearer::closure(std::size_t finger, double t) const {
  {
    std::shared_ptr<const Segment> hold;
    const Segment& s = segment_at(t, hold);
    const bool settled = !s.before || t - s.from_s >= kOpenTime + kIntoTime;
    if (s.mode.kind == WearMode::Kind::Cycle && settled) return cycle_.closure(finger, t);
  }
  const WearerAngles a = angles(t);
  double open = 0, closed = 0, now = 0;
  for (std::size_t i : kFlexion[finger]) {
    open += kOpen[i];
    closed += kClosed[i];
    now += a[i];
  }
  return std::clamp((now - open) / (closed - open), 0.0, 1.0);
}

}  // namespace zarn::sim::live
