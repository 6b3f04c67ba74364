#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "live/emf_synth.hpp"
#include "payload_readers.hpp"
#include "stream_host.hpp"
#include "zarn/client/message_types.hpp"

namespace zarn::sim::test {
namespace {

namespace msg = client::msg;

SimOptions of_type(DeviceType type, Handedness hand = Handedness::Right) {
  SimOptions o;
  o.identity.type = type;
  o.identity.hand = hand;
  return o;
}

// What a host receives of a topic at `hz` within `time`.
std::vector<DeviceMessage> stream_of(Session& s, std::string_view path, std::uint16_t hz,
                                     std::chrono::milliseconds time) {
  auto rate = s.set_rate(path, hz);
  EXPECT_TRUE(rate && status_of(*rate) == 0) << path;
  auto id = s.subscribe(path);
  if (!id) return {};
  auto out = collect(*s.host, time).of(*id);
  EXPECT_TRUE(s.cancel(*id).has_value());
  return out;
}

// The samples of a topic over `seconds` of the device's time at `hz`, taken from the model directly: the
// motion depends on the device's clock alone, so a test need not wait for it.
std::vector<Bytes> sweep(const DeviceModel& model, std::string_view path, double seconds, double hz) {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < seconds * hz; ++i) {
    const double t = 1.0 + i / hz;
    auto sample = model.sample(path, {static_cast<std::uint64_t>(t * 1e6), t}, i);
    EXPECT_TRUE(sample.has_value()) << path;
    if (sample) out.push_back(std::move(*sample));
  }
  return out;
}

DeviceModel model_of(DeviceType type, Handedness hand = Handedness::Right) {
  Identity id;
  id.type = type;
  id.hand = hand;
  return DeviceModel(id);
}

// Every topic of every family streams payloads of its schema id, and every readable resource's GET value is
// one too; a topic sample too large for a GET reply is refused with BufferOverflow.
TEST(LiveData, EveryPayloadOfEveryFamilyDecodesForItsSchemaId) {
  for (DeviceType type : {DeviceType::Glove, DeviceType::Zh1, DeviceType::Zh2}) {
    SCOPED_TRACE(std::string(to_string(type)));
    Session s(of_type(type));
    std::size_t topics = 0;
    for (const Resource& r : s.sim->model().resources()) {
      SCOPED_TRACE(r.path);
      if (has(r.access, Access::Sub)) {
        ++topics;
        auto id = s.subscribe(r.path);
        ASSERT_TRUE(id.has_value());
        const auto got = collect(*s.host, r.native_hz >= 50 ? 150ms : 350ms).of(*id);
        ASSERT_FALSE(got.empty()) << "no data";
        for (const auto& m : got) EXPECT_TRUE(decodes(r.schema_id, m.data)) << "schema " << r.schema_id;
        ASSERT_TRUE(s.cancel(*id).has_value());
        s.host->clear_backlog();
      }
      if (has(r.access, Access::Get)) {
        auto reply = s.get(r.path);
        ASSERT_TRUE(reply.has_value());
        auto value = client::check_get_reply(*reply);
        if (!value && status_of(*reply) == 8) {
          EXPECT_TRUE(has(r.access, Access::Sub)) << "only a large topic sample is refused";
          continue;
        }
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        if (r.encoding == Encoding::Postcard) {
          EXPECT_TRUE(decodes(r.schema_id, *value)) << "schema " << r.schema_id;
        }
      }
    }
    EXPECT_GE(topics, 2u);
  }
}

// ---- The glove: a hand inside it ----

struct SolvedPose {
  Eigen::Vector3d position;  // metres, solver frame; the dipole field leaves its sign open
  Eigen::Matrix3d rotation;
  double confidence = 0;
};

// A host's EMF solver on the legacy calibration path: the signed, feedback-normalised, calibrated coupling
// matrix of each channel; its Frobenius norm gives the range, its first right singular vector the direction,
// the ratio of its singular values to 2 : 1 : 1 the confidence.
std::vector<SolvedPose> solve_emf(const std::vector<EmfChannel>& cal, const std::vector<float>& data) {
  const std::size_t n = cal.size();
  std::vector<SolvedPose> out;
  if (data.size() < 18 * n + 6) return out;
  double tx_amp[3], tx_phase[3];
  for (std::size_t t = 0; t < 3; ++t) {
    tx_amp[t] = data[18 * n + t];
    tx_phase[t] = data[18 * n + 3 + t];
  }
  for (std::size_t c = 0; c < n; ++c) {
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r) {
      for (int t = 0; t < 3; ++t) {
        const std::size_t k = 3 * r + t;
        double w = std::fmod(data[18 * c + 9 + k] - tx_phase[t] - cal[c].fixed_phase[k], 2 * std::numbers::pi);
        if (w < 0) w += 2 * std::numbers::pi;
        const double sign = (w > std::numbers::pi / 2 && w < 3 * std::numbers::pi / 2) ? -1.0 : 1.0;
        m(r, t) = data[18 * c + k] / tx_amp[t] * sign * cal[c].rx_coef[r] * cal[0].tx_coef[t];
      }
    }
    const double range_mm = std::pow(m.norm(), -1.0 / 3.0);
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Vector3d sv = svd.singularValues();
    const double s = sv.sum() / 4;
    const double e = Eigen::Vector3d(sv[0] / s - 2, sv[1] / s - 1, sv[2] / s - 1).norm();
    Eigen::Matrix3d rot = (svd.matrixU() * Eigen::Vector3d(1, -1, -1).asDiagonal() * svd.matrixV().transpose()).transpose();
    if (rot.determinant() < 0) rot = rot * Eigen::Vector3d(1, 1, -1).asDiagonal();
    out.push_back({svd.matrixV().col(0) * range_mm / 1000.0, rot, std::max(0.0, 1 - e)});
  }
  return out;
}

// The host's glove handler then takes the solver's frame into the hand model's transmitter frame: the axes
// remapped, the rotation between two fixed quaternions, and for a right hand a half turn about z.
gauge::Pose to_model_frame(const SolvedPose& p, bool right) {
  const Eigen::Quaterniond qa = Eigen::Quaterniond(-0.5, 0.5, 0.5, -0.5).normalized();
  const Eigen::Quaterniond qb = Eigen::Quaterniond(0, 0, 0.70710677, 0.70710677).normalized();
  Eigen::Vector3d pos(-p.position.x(), p.position.z(), p.position.y());
  Eigen::Quaterniond q = qb * Eigen::Quaterniond(p.rotation) * qa;
  if (right) {
    pos = Eigen::Vector3d(-pos.x(), -pos.y(), pos.z());
    q = Eigen::Quaterniond(q.w(), -q.x(), -q.y(), q.z());
  }
  return {q.toRotationMatrix(), pos * 1000.0};
}

TEST(LiveData, EmfFramesSolveBackToTheirCoilPoses) {
  const auto cal_bytes = wire::encode(live::emf_calibration(3));
  auto cal = read_emf_calibration(cal_bytes);
  ASSERT_TRUE(cal.has_value());
  for (bool right : {true, false}) {
    for (int k = 0; k < 20; ++k) {
      std::array<gauge::Pose, 5> coils;
      for (std::size_t f = 0; f < 5; ++f) {
        const double a = 0.3 * k + f, b = 0.7 * k - f;
        const Eigen::Vector3d dir(std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b));
        coils[f].position = (60.0 + 7.0 * (k + f)) * dir;
        coils[f].rotation = Eigen::AngleAxisd(0.2 * k + f, Eigen::Vector3d(1, 2, 3 - f).normalized()).toRotationMatrix();
      }
      const auto data = live::emf_raw_frame(live::emf_calibration(3), coils, right, 3, static_cast<std::uint32_t>(k));
      const auto poses = solve_emf(*cal, data);
      ASSERT_EQ(poses.size(), 5u);
      for (std::size_t f = 0; f < 5; ++f) {
        const gauge::Pose back = to_model_frame(poses[f], right);
        const double err = std::min((back.position - coils[f].position).norm(), (back.position + coils[f].position).norm());
        EXPECT_LT(err, 1.0) << "mm; k " << k << " finger " << f;
        const double turn = Eigen::AngleAxisd(back.rotation.transpose() * coils[f].rotation).angle();
        EXPECT_LT(turn, 0.02) << "rad; k " << k << " finger " << f;
      }
    }
  }
}

TEST(LiveData, TheGlovesEmfFramesSolveToAMovingHand) {
  for (Handedness hand : {Handedness::Right, Handedness::Left}) {
    const DeviceModel model = model_of(DeviceType::Glove, hand);
    auto cal = read_emf_calibration(*model.sample("emf_calib_data", 0));
    ASSERT_TRUE(cal.has_value());
    ASSERT_EQ(cal->size(), 5u) << "one receiver per finger";

    // Over more than a whole open-and-close cycle.
    std::array<double, 5> nearest{1e9, 1e9, 1e9, 1e9, 1e9}, farthest{};
    for (const Bytes& sample : sweep(model, "emf_raw_data", 8.0, 25)) {
      auto raw = read_emf_raw(sample);
      ASSERT_TRUE(raw.has_value());
      ASSERT_EQ(raw->data.size(), 96u);
      const auto poses = solve_emf(*cal, raw->data);
      ASSERT_EQ(poses.size(), 5u);
      for (std::size_t f = 0; f < 5; ++f) {
        EXPECT_GT(poses[f].confidence, 0.95) << "a dipole field: singular values 2 : 1 : 1";
        const double d = poses[f].position.norm();
        EXPECT_GT(d, 0.03) << "finger " << f;
        EXPECT_LT(d, 0.25) << "finger " << f;
        nearest[f] = std::min(nearest[f], d);
        farthest[f] = std::max(farthest[f], d);
      }
    }
    // The fingers curl towards the transmitter on the back of the hand and stretch away from it.
    for (std::size_t f = 1; f < 5; ++f) EXPECT_GT(farthest[f] - nearest[f], 0.02) << "finger " << f;
  }
}

TEST(LiveData, TheGlovesImusFeelGravityAndTheTurningHand) {
  const DeviceModel model = model_of(DeviceType::Glove);
  for (std::string_view path : {"imu_raw/palm", "imu_raw/index"}) {
    SCOPED_TRACE(path);
    Eigen::Vector3d first_g = Eigen::Vector3d::Zero();
    double widest = 0;
    for (const Bytes& sample : sweep(model, path, 6.0, 50)) {
      auto imu = read_imu(sample);
      ASSERT_TRUE(imu.has_value());
      EXPECT_EQ(imu->orientation, (std::array<double, 4>{0, 0, 0, 1})) << "no estimate in a raw sample";
      EXPECT_EQ(imu->orientation_covariance[0], -1.0);
      const Eigen::Vector3d g(imu->linear_acceleration[0], imu->linear_acceleration[1], imu->linear_acceleration[2]);
      EXPECT_NEAR(g.norm(), 9.80665, 0.15);
      const Eigen::Vector3d w(imu->angular_velocity[0], imu->angular_velocity[1], imu->angular_velocity[2]);
      EXPECT_LT(w.norm(), 5.0);
      if (first_g.isZero()) first_g = g;
      widest = std::max(widest, std::acos(std::clamp(first_g.normalized().dot(g.normalized()), -1.0, 1.0)));
    }
    EXPECT_GT(widest, 0.1) << "the hand turns, so gravity moves in the sensor's frame";
  }
}

TEST(LiveData, TheGlovesTactileContactComesAndGoes) {
  const DeviceModel model = model_of(DeviceType::Glove);
  std::size_t touching = 0, free = 0;
  for (const Bytes& sample : sweep(model, "tactile", 8.0, 20)) {
    auto t = read_tactile(sample);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->data.size(), 744u) << "the 24 x 31 grid";
    EXPECT_TRUE(std::ranges::all_of(t->data, [](float v) { return v == -1.0f || (v >= 0 && v < 100); }));
    const float peak = *std::ranges::max_element(t->data);
    touching += peak > 5.0f;
    free += peak < 1.0f;
  }
  EXPECT_GT(touching, 10u);
  EXPECT_GT(free, 10u);

  auto z = read_zones(*model.sample("tactile_zones", 0));
  ASSERT_TRUE(z.has_value());
  const std::array<std::size_t, 6> lengths = {308, 50, 45, 60, 54, 55};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(z->zones[i].size(), lengths[i]) << "zone " << i;
}

// ---- The robot hands ----

TEST(LiveData, TheZh2HandOpensAndClosesWithinItsJoints) {
  const DeviceModel model = model_of(DeviceType::Zh2);
  std::array<float, 20> low, high;
  low.fill(10);
  high.fill(-10);
  for (const Bytes& sample : sweep(model, "realtime_stream", 8.0, 50)) {
    auto f = read_realtime(sample);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->num_joints, 20);
    ASSERT_EQ(f->joints.size(), 20u);
    for (std::size_t j = 0; j < 20; ++j) {
      const auto& e = f->joints[j];
      EXPECT_EQ(e.nid, 5 * (j / 4) + j % 4 + 1) << "joint nodes; the fifth of a finger is its tactile module";
      EXPECT_GE(e.position, -0.35f);
      EXPECT_LE(e.position, 1.7f);
      EXPECT_LT(std::abs(e.velocity), 6.5f);
      EXPECT_NEAR(e.vbus, 24.0f, 0.5f);
      low[j] = std::min(low[j], e.position);
      high[j] = std::max(high[j], e.position);
    }
  }
  for (std::size_t j = 0; j < 20; ++j) {
    if (j >= 4 && j % 4 == 0) continue;  // a long finger's abduction moves little
    EXPECT_GT(high[j] - low[j], 0.4f) << "joint " << j << " opens and closes";
  }
}

TEST(LiveData, TheZh1HandFollowsTheCommandsItIsSet) {
  Session s(of_type(DeviceType::Zh1));
  std::vector<double> targets(20);
  for (std::size_t j = 0; j < 20; ++j) {
    // Inside every joint's range: a long finger's abduction (its first joint) stays small.
    targets[j] = j >= 4 && j % 4 == 0 ? 0.05 * static_cast<double>(j / 4) : 0.1 + 0.04 * static_cast<double>(j);
  }
  auto set = s.set("joint_command", hand_joint_command(1, targets));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(status_of(*set), 0);
  auto short_one = s.set("joint_command", hand_joint_command(2, std::vector<double>(19, 0.2)));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(status_of(*short_one), 2) << "a command of 19 positions";
  std::this_thread::sleep_for(600ms);
  const auto frames = stream_of(s, "joint/states", 100, 100ms);
  ASSERT_FALSE(frames.empty());
  auto states = read_hand_states(frames.back().data);
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->position.size(), 20u);
  EXPECT_TRUE(states->velocity.empty() && states->effort.empty());
  for (std::size_t j = 0; j < 20; ++j) EXPECT_NEAR(states->position[j], targets[j], 0.01) << "joint " << j;
}

TEST(LiveData, AnEmergencyStopHoldsTheZh2HandWhereItIs) {
  Session s(of_type(DeviceType::Zh2));
  auto stop = s.set("emergency_stop", {});
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(status_of(*stop), 0);
  const auto frames = stream_of(s, "realtime_stream", 50, 400ms);
  ASSERT_GE(frames.size(), 10u);
  auto first = read_realtime(frames.front().data);
  auto last = read_realtime(frames.back().data);
  ASSERT_TRUE(first && last);
  for (std::size_t j = 0; j < 20; ++j) EXPECT_NEAR(first->joints[j].position, last->joints[j].position, 0.02);
}

// ---- Determinism ----

TEST(LiveData, TheSeedAndTheTimeDecideEverySample) {
  const LiveData::Time t{123'456'789, 2.5};
  for (DeviceType type : {DeviceType::Glove, DeviceType::Zh1, DeviceType::Zh2}) {
    Identity id;
    id.type = type;
    DeviceModel a(id, 7), b(id, 7), c(id, 8);
    for (const Resource& r : a.resources()) {
      if (!has(r.access, Access::Sub) || r.path == "sim/blob") continue;
      SCOPED_TRACE(r.path);
      const auto sa = a.sample(r.path, t, 3);
      ASSERT_TRUE(sa.has_value());
      EXPECT_EQ(sa, b.sample(r.path, t, 3));
      if (r.path != "tactile/status") {
        EXPECT_NE(sa, c.sample(r.path, t, 3)) << "another seed moves otherwise";
      }
    }
  }
}

}  // namespace
}  // namespace zarn::sim::test
