// The online finger filter on the raw IMU streams of simulated gloves whose IMUs sit turned on their segments,
// through the SDK: with the true mountings it follows the hand, with identity mountings it does not.
//
// Gravity cannot tell the heading between the palm and finger IMUs, and the filter's first palm alignment (the
// shortest turn between the two gravity directions) leaves whatever heading error the start has for good: in the
// product the EMF fusion anchors it. So the run starts from the true relative rotation, in the frames the given
// mountings claim, and measures what the IMU steps keep of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "algorithms/online_kf.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"

namespace zarn::sdk::test {
namespace live_online_kf_test {  // its own names in the unity unit it shares
namespace {

using algorithms::KfMat3;
using algorithms::OnlineFingerKf;
using core::schemas::ImuData;

class MountedGloveLive : public GloveLive {
 protected:
  void configure(sim::SimOptions& o) override { o.imu_mount_seed = 7; }
};

KfMat3 matrix(const std::array<double, 9>& m) {
  KfMat3 out;
  for (int i = 0; i < 9; ++i) out(i / 3, i % 3) = m[static_cast<std::size_t>(i)];
  return out;
}

KfMat3 rotation(const std::array<double, 4>& xyzw) { return algorithms::quat_xyzw_to_rotation(xyzw); }

std::array<double, 3> accel(const ImuData& d) {
  return {d.linear_acceleration.x, d.linear_acceleration.y, d.linear_acceleration.z};
}
std::array<double, 3> gyro(const ImuData& d) { return {d.angular_velocity.x, d.angular_velocity.y, d.angular_velocity.z}; }

struct Rms {
  double abduction = 0;
  double flexion = 0;
};

// Steps 5 of every 8 samples of each stream, in device-time order (palm first at a tie), and measures θa and Φ
// against the truth from two seconds on. Φ closes the hand on both sides: a left glove's truth has its flexion
// angles negated. θa turns toward the thumb on both sides, against the truth's abduction angles.
//
// The filter's step is a fixed 2 ms, so a lost or late sample is time it never integrates, or integrates twice. A
// glove's samples come on time, but the simulator's come late and skip ticks when the machine is loaded: so each
// sample counts for the device time to the next one, in 800 Hz ticks (exactly one on an unloaded machine).
void run_filter(sim::Simulator& sim, bool right, const std::vector<ImuData>& palm, const std::vector<ImuData>& finger,
                std::size_t f, const KfMat3& r_dh_imu, const KfMat3& b_palm_emf, Rms& out) {
  OnlineFingerKf kf = algorithms::online_kf_new(0.002);
  kf.r_dh_imu = r_dh_imu;
  kf.mount_from_params = true;
  kf.b_palm_emf = b_palm_emf;
  kf.has_b_palm_emf = true;
  const std::uint64_t from = finger.front().header.timestamp_us + 2'000'000;
  double acc_palm = 0, acc_finger = 0, sa = 0, sf = 0;
  std::size_t n = 0;
  // The steps sample i of a stream makes: 0.625 per tick it stands for.
  const auto steps_of = [](const std::vector<ImuData>& s, std::size_t i, double& acc) {
    const double ticks =
        i + 1 < s.size() ? static_cast<double>(s[i + 1].header.timestamp_us - s[i].header.timestamp_us) / 1250 : 1;
    acc += 0.625 * ticks;
    const double whole = std::floor(acc);
    acc -= whole;
    return static_cast<int>(whole);
  };
  std::size_t p = 0;
  for (std::size_t i = 0; i < finger.size(); ++i) {
    const ImuData& d = finger[i];
    for (; p < palm.size() && palm[p].header.timestamp_us <= d.header.timestamp_us; ++p) {
      for (int k = steps_of(palm, p, acc_palm); k > 0; --k) {
        algorithms::online_kf_update_palm(kf, accel(palm[p]), gyro(palm[p]));
      }
    }
    int steps = steps_of(finger, i, acc_finger);
    if (steps == 0) continue;
    if (!kf.aligned && kf.palm_initialized) {
      const auto truth = sim.glove_truth(d.header.timestamp_us);
      ASSERT_TRUE(truth);
      kf.r_align = b_palm_emf * rotation(truth->imu_orientation[0]).transpose() * rotation(truth->imu_orientation[f + 1]);
      kf.aligned = true;
    }
    for (; steps > 0; --steps) algorithms::online_kf_update(kf, accel(d), gyro(d));
    if (d.header.timestamp_us < from) continue;
    const auto truth = sim.glove_truth(d.header.timestamp_us);
    EXPECT_TRUE(truth);
    const std::size_t first = 1 + 4 * f;  // mcp_flex, mcp_abd, pip, dip
    const auto& q = truth->joint_angles;
    sa += std::pow(algorithms::kf_wrap(kf.x[0] + q[first + 1]), 2);
    sf += std::pow(kf.x[1] + 1.5 * kf.x[2] - (right ? 1 : -1) * (q[first] + q[first + 2] + q[first + 3]), 2);
    ++n;
  }
  ASSERT_GT(n, 500u);
  out = {std::sqrt(sa / static_cast<double>(n)) / kDeg, std::sqrt(sf / static_cast<double>(n)) / kDeg};
}

TEST_F(MountedGloveLive, FingerFilterFollowsTheHandWithTheTrueMountings) {
  static constexpr std::string_view kTopics[] = {"imu_raw/palm", "imu_raw/index", "imu_raw/middle", "imu_raw/ring",
                                                 "imu_raw/pinky"};
  std::vector<std::vector<Subscription<ImuData>>> subs(gloves_.size());
  std::vector<std::array<std::vector<ImuData>, 5>> data(gloves_.size());
  std::vector<std::thread> threads;
  for (std::size_t g = 0; g < gloves_.size(); ++g) {
    for (std::size_t t = 0; t < 5; ++t) {
      auto sub = device_subscribe_typed<ImuData>(*gloves_[g].device, kTopics[t]);
      ASSERT_TRUE(sub) << sub.error().to_string();
      subs[g].push_back(std::move(*sub));
    }
  }
  for (std::size_t g = 0; g < gloves_.size(); ++g) {
    for (std::size_t t = 0; t < 5; ++t) threads.push_back(collect(subs[g][t], data[g][t], std::chrono::milliseconds(4500)));
  }
  for (auto& t : threads) t.join();

  for (std::size_t g = 0; g < gloves_.size(); ++g) {
    SCOPED_TRACE(gloves_[g].name);
    const auto mount = gloves_[g].sim->imu_mount_truth();
    ASSERT_TRUE(mount);
    for (auto& stream : data[g]) {
      std::ranges::sort(stream, {}, [](const ImuData& d) { return d.header.timestamp_us; });
      // 800 Hz, 3600 frames, on an unloaded machine; the simulator sends fewer on a busy one, and the fit below
      // needs only enough of them.
      ASSERT_GT(stream.size(), 1000u);
    }
    for (std::size_t f = 1; f < 5; ++f) {
      SCOPED_TRACE(kTopics[f]);
      Rms truth, identity;
      run_filter(*gloves_[g].sim, gloves_[g].right, data[g][0], data[g][f], f, matrix(mount->r_dh_imu[f]), matrix(mount->b_palm_emf),
                 truth);
      EXPECT_LT(truth.abduction, 3.0);
      EXPECT_LT(truth.flexion, 3.0);
      run_filter(*gloves_[g].sim, gloves_[g].right, data[g][0], data[g][f], f, KfMat3::Identity(), KfMat3::Identity(), identity);

      EXPECT_GE(std::max(identity.abduction, identity.flexion), 3 * std::max(truth.abduction, truth.flexion));
    }
  }
}

}  // namespace
}  // namespace live_online_kf_test
}  // namespace zarn::sdk::test
