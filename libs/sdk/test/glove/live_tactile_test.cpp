// The glove's tactile point cloud live, from simulated left and right gloves whose tactile values form a ramp
// (zone z, position i: 1000·z + i), held against the hand skeleton it was placed on.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>

#include "algorithms/mesh_skinning/math_utils.hpp"
#include "algorithms/tactile_point_cloud.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::test {
namespace live_tactile_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::HandSkeleton;
using core::schemas::PointCloud;
using namespace std::chrono_literals;

using Point = std::array<float, 3>;

Point taxel_position(const PointCloud& c, std::size_t k, std::size_t field = 0) {
  Point p{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= std::uint32_t{c.data[16 * k + 4 * (field + i) + b]} << (8 * b);
    p[i] = std::bit_cast<float>(bits);
  }
  return p;
}
float taxel_value(const PointCloud& c, std::size_t k) { return taxel_position(c, k, 1)[2]; }

double segment_distance(const Point& p, const Point& a, const Point& b) {
  double ab[3], ap[3], len2 = 0, t = 0;
  for (int i = 0; i < 3; ++i) {
    ab[i] = b[i] - a[i];
    ap[i] = p[i] - a[i];
    len2 += ab[i] * ab[i];
    t += ap[i] * ab[i];
  }
  t = len2 > 0 ? std::clamp(t / len2, 0.0, 1.0) : 0.0;
  double d2 = 0;
  for (int i = 0; i < 3; ++i) d2 += (ap[i] - t * ab[i]) * (ap[i] - t * ab[i]);
  return std::sqrt(d2);
}

Point joint(const HandSkeleton& s, std::size_t j) {
  const auto& p = s.joints[j].pose.position;
  return {p[0], p[1], p[2]};
}

class GloveTactileLive : public GloveLive {
 protected:
  void configure(sim::SimOptions& o) override { o.tactile_pattern = sim::TactilePattern::Ramp; }
};

TEST_F(GloveTactileLive, ThePointCloudCarriesTheZoneValuesOnTheMovingHand) {
  const auto& table = algorithms::taxel_table();
  for (auto& g : gloves_) {
    SCOPED_TRACE(g.name);
    auto cloud_sub = device_subscribe_typed<PointCloud>(*g.device, "tactile_point_cloud");
    auto skeleton_sub = device_subscribe_typed<HandSkeleton>(*g.device, "hand_skeleton");
    ASSERT_TRUE(cloud_sub && skeleton_sub) << (cloud_sub ? "" : cloud_sub.error().to_string());
    std::vector<PointCloud> clouds;
    std::vector<HandSkeleton> skeletons;
    auto a = collect(*cloud_sub, clouds, 3s);
    auto b = collect(*skeleton_sub, skeletons, 3s);
    a.join();
    b.join();

    ASSERT_GT(clouds.size(), 50u);
    std::map<std::uint32_t, const HandSkeleton*> by_seq;
    for (const auto& s : skeletons) by_seq[s.header.seq] = &s;
    const Handedness side = g.right ? Handedness::Right : Handedness::Left;
    const auto& mesh = algorithms::hand_mesh(side);
    double worst_mm = 0, worst_palm_mm = 0;
    std::size_t wrong_side = 0;
    std::size_t paired = 0;
    for (const auto& c : clouds) {
      const std::string wrist = g.right ? "r_wrist" : "l_wrist";
      ASSERT_EQ(c.header.frame_id, wrist);
      ASSERT_EQ(c.frame_id, wrist);
      ASSERT_EQ(c.data.size(), 526u * 16);
      for (std::size_t k = 0; k < 526; ++k) {
        ASSERT_EQ(taxel_value(c, k), 1000.0f * table.zone[k] + table.index[k]) << "taxel " << k;
      }
      auto s = by_seq.find(c.header.seq);
      if (s == by_seq.end()) continue;
      ++paired;
      // Each finger's taxels near that finger's segments: the thumb's CMC to its tip, a long finger's MCP to its tip.
      // The palm's follow the wrist frame, in which the knuckles do not move: they stay where the rest mesh puts
      // them, on the palm's side of the hand (-y for a left hand, +y for a right one).
      for (std::size_t k = 0; k < 526; ++k) {
        if (table.zone[k] == 0) {
          const Point p = taxel_position(c, k);
          const Point rest = algorithms::mesh_skinning::mesh_to_skeleton(side, mesh.positions[table.vertex[k]]);
          worst_palm_mm = std::max(worst_palm_mm, segment_distance(p, rest, rest) * 1000);
          wrong_side += g.right ? p[1] < 0 : p[1] > 0;
          continue;
        }
        const std::size_t first = 1 + 4 * (table.zone[k] - 1u);
        double d = 1e9;
        for (std::size_t j = first; j < first + 3; ++j) {
          d = std::min(d, segment_distance(taxel_position(c, k), joint(*s->second, j), joint(*s->second, j + 1)));
        }
        worst_mm = std::max(worst_mm, d * 1000);
      }
    }
    EXPECT_GT(paired, 50u);
    EXPECT_LT(worst_mm, 25.0);
    EXPECT_LT(worst_palm_mm, 10.0);
    EXPECT_EQ(wrong_side, 0u);
  }
}

TEST_F(GloveTactileLive, TheLegacyLayoutStopsTheCloudUntilTheCurrentOneIsBack) {
  auto& g = gloves_[0];
  log::Capture cap;
  auto cloud = device_subscribe_typed<PointCloud>(*g.device, "tactile_point_cloud");
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  ASSERT_TRUE(cloud->blocking_recv());

  g.sim->set_tactile_layout(sim::TactileLayout::Legacy);
  const auto legacy = [&] {
    return cap.count(log::Level::Error, "zarn_sdk::devices::zarn_glove::handlers::shared",
                     "tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, 54, 55]");
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (legacy() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(legacy(), 1u);
  std::this_thread::sleep_for(300ms);
  while (cloud->try_recv()) {
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(cloud->try_recv()) << "no cloud while the zones are refused";
  EXPECT_EQ(legacy(), 1u) << "logged once for the change of layout";

  g.sim->set_tactile_layout(sim::TactileLayout::Current);
  EXPECT_TRUE(cloud->blocking_recv()) << "the cloud resumes";
}

}  // namespace
}  // namespace live_tactile_test
}  // namespace zarn::sdk::test
