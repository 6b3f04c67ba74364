// The glove's IMU and frame streams live, from simulated left and right gloves through the SDK manager and typed
// subscriptions, held against what the simulated hand really does.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <thread>

#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "glove/live_support.hpp"
#include "log/support.hpp"
#include "manager/manager_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::test {
namespace live_sim_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::FrameTransforms;
using core::schemas::ImuData;

Eigen::Vector3d up_in_sensor(double x, double y, double z, double w) {
  return Eigen::Quaterniond(w, x, y, z).normalized().conjugate() * Eigen::Vector3d::UnitZ();
}

double degrees_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b)) * 180 / std::numbers::pi;
}

// The origin of the model's emf_tx_base_fixed as a rotation (x, y, z, w) and translation.
std::pair<std::array<float, 4>, std::array<float, 3>> emf_origin(std::string_view urdf) {
  auto t = gauge::read_urdf(urdf);
  EXPECT_TRUE(t);
  const auto* j = t->joint("emf_tx_base_fixed");
  const Eigen::Quaterniond q = Eigen::AngleAxisd(j->origin_rpy.z(), Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(j->origin_rpy.y(), Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(j->origin_rpy.x(), Eigen::Vector3d::UnitX());
  return {{static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()), static_cast<float>(q.w())},
          {static_cast<float>(j->origin_xyz.x()), static_cast<float>(j->origin_xyz.y()),
           static_cast<float>(j->origin_xyz.z())}};
}

// Samples further apart than this (800 Hz: 1.25 ms) had some lost between them.
constexpr std::uint64_t kImuGapUs = 5'000;
// How long the complementary filter is given after such a gap before its tilt is judged again.
constexpr std::uint64_t kResettleUs = 250'000;

TEST_F(GloveLive, FusedImuFollowsTheHandAndTfFollowsThePalm) {
  constexpr std::chrono::seconds kSpan{3};
  struct Streams {
    std::optional<Subscription<ImuData>> palm, index;
    std::optional<Subscription<FrameTransforms>> tf;
    std::vector<ImuData> palm_data, index_data;
    std::vector<FrameTransforms> tf_data;
  };
  std::vector<Streams> streams(gloves_.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    auto& s = streams[i];
    auto palm = device_subscribe_typed<ImuData>(*gloves_[i].device, "imu_data/palm");
    auto index = device_subscribe_typed<ImuData>(*gloves_[i].device, "imu_data/index");
    auto tf = device_subscribe_typed<FrameTransforms>(*gloves_[i].device, "tf");
    ASSERT_TRUE(palm && index && tf);
    s.palm.emplace(std::move(*palm));
    s.index.emplace(std::move(*index));
    s.tf.emplace(std::move(*tf));
    threads.push_back(collect(*s.palm, s.palm_data, kSpan));
    threads.push_back(collect(*s.index, s.index_data, kSpan));
    threads.push_back(collect(*s.tf, s.tf_data, kSpan));
  }
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < gloves_.size(); ++i) {
    const auto& g = gloves_[i];
    const auto& s = streams[i];
    SCOPED_TRACE(g.name);
    ASSERT_GT(s.palm_data.size(), 300u);
    ASSERT_GT(s.index_data.size(), 300u);
    // The world's up axis as each sensor sees it, once the filter has settled: from one second on, and after a
    // gap in the samples (the host lost some: a loaded machine drops datagrams, and the simulator skips ticks it
    // fell far behind on) once it has had a quarter of a second of samples again. Across a gap the filter
    // integrates one gyroscope reading for the whole of it, and its gravity pull (a time constant near 60 ms at
    // 800 Hz) takes the tilt back within that quarter. The judged samples still cover most of the span.
    struct Judged {
      double worst_deg = 0;
      double covered_s = 0;
      std::size_t gaps = 0;
    };
    const auto judge = [&](const std::vector<ImuData>& data, std::size_t sensor) {
      Judged out;
      std::uint64_t settled = data.front().header.timestamp_us + 1'000'000, prev = 0;
      std::optional<std::uint64_t> first;
      std::uint64_t last = 0;
      for (const auto& d : data) {
        const std::uint64_t t = d.header.timestamp_us;
        if (prev != 0 && t - prev > kImuGapUs) {
          ++out.gaps;
          settled = std::max(settled, t + kResettleUs);
        }
        prev = t;
        if (t < settled) continue;
        if (!first || t - last > kImuGapUs) {
          if (first) out.covered_s += static_cast<double>(last - *first) * 1e-6;
          first = t;
        }
        last = t;
        const auto truth = g.sim->glove_truth(t);
        EXPECT_TRUE(truth);
        const auto& q = truth->imu_orientation[sensor];
        const auto& o = d.orientation;
        out.worst_deg = std::max(out.worst_deg, degrees_between(up_in_sensor(o.x, o.y, o.z, o.w), up_in_sensor(q[0], q[1], q[2], q[3])));
      }
      if (first) out.covered_s += static_cast<double>(last - *first) * 1e-6;
      return out;
    };
    const Judged palm = judge(s.palm_data, 0), index = judge(s.index_data, 2);
    EXPECT_LT(palm.worst_deg, 3.0) << palm.gaps << " gaps";
    EXPECT_GE(palm.covered_s, 1.0) << palm.gaps << " gaps";
    EXPECT_LT(index.worst_deg, 6.0) << index.gaps << " gaps";
    EXPECT_GE(index.covered_s, 1.0) << index.gaps << " gaps";

    // One tf record per palm sample, stamped with the sample's device time.
    ASSERT_GT(s.tf_data.size(), 300u);
    std::vector<std::uint64_t> palm_stamps, tf_stamps;
    for (const auto& d : s.palm_data) palm_stamps.push_back(d.header.timestamp_us);
    for (const auto& f : s.tf_data) {
      ASSERT_EQ(f.transforms.size(), 1u);
      EXPECT_EQ(f.transforms[0].child_frame_id, g.right ? "r_wrist" : "l_wrist");
      tf_stamps.push_back(f.transforms[0].timestamp_us);
    }
    auto first = std::ranges::find(palm_stamps, tf_stamps.front());
    ASSERT_NE(first, palm_stamps.end());
    const std::size_t n = std::min<std::size_t>(tf_stamps.size(), palm_stamps.end() - first) - 1;
    EXPECT_TRUE(std::equal(tf_stamps.begin(), tf_stamps.begin() + n, first)) << "tf skips or repeats palm samples";
  }
}

TEST_F(GloveLive, GlobalTfStaticCarriesBothWrists) {
  auto sub = subscribe_global<FrameTransforms>("tf_static");
  ASSERT_TRUE(sub) << sub.error().to_string();
  std::set<std::pair<std::string, std::string>> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (seen.size() < 4 && std::chrono::steady_clock::now() < until) {
    auto f = sub->try_recv();
    if (!f) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (const auto& t : f->transforms) seen.emplace(t.parent_frame_id, t.child_frame_id);
  }
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{{"l_wrist", "l_hand_emf_tx"},
                                                                 {"l_wrist", "l_palm_imu_link"},
                                                                 {"r_wrist", "r_hand_emf_tx"},
                                                                 {"r_wrist", "r_palm_imu_link"}}));
}

TEST_F(GloveLive, WristToTransmitterIsTheChosenModelsOrigin) {
  const auto wrist_to_tx = [&](const Glove& g) {
    auto sub = device_subscribe_typed<FrameTransforms>(*g.device, "tf_static");
    EXPECT_TRUE(sub) << sub.error().to_string();
    auto f = sub->blocking_recv();
    EXPECT_TRUE(f) << f.error().to_string();
    return f->transforms.at(0);
  };
  const auto expect_origin = [](const core::schemas::FrameTransform& t, std::string_view urdf) {
    const auto [rotation, translation] = emf_origin(urdf);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.translation[k], translation[k], 1e-6);
    const std::array<float, 4> got{t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], rotation[k], 1e-5);
  };
  for (const auto& g : gloves_) {
    SCOPED_TRACE(g.name + ", built-in model");
    expect_origin(wrist_to_tx(g), glove::builtin_hand_urdf(g.right));
  }
  install_wearer_models();
  for (const auto& g : gloves_) {
    SCOPED_TRACE(g.name + ", wearer model");
    const auto urdf = *g.sim->wearer_hand_urdf();
    EXPECT_NE(emf_origin(urdf).second, emf_origin(glove::builtin_hand_urdf(g.right)).second);
    expect_origin(wrist_to_tx(g), urdf);
  }
}

}  // namespace
}  // namespace live_sim_test
}  // namespace zarn::sdk::test
