// The emf_poses and emf_poses_structural factories called as the hub calls them, on real channels, with frames
// the simulator's EMF synthesis builds from chosen coil poses.
#include "devices/zarn_glove/handlers/emf_poses.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <fstream>
#include <limits>

#include "algorithms/emf_solver.hpp"
#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "devices/zarn_glove/handlers/emf_post_process.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "glove/handler_support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/params/definitions.hpp"
#include "zarn/sim/emf_synth.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sdk::glove {
namespace emf_poses_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;
using core::schemas::EmfRawData;
using core::schemas::EmfSpatialCalibrationData;
using Eigen::Vector3f;

constexpr std::string_view kTarget = "zarn_sdk::devices::zarn_glove::handlers::emf_poses";
constexpr std::string_view kStructuralTarget = "zarn_sdk::devices::zarn_glove::handlers::emf_poses_structural";

template <class T>
std::vector<std::uint8_t> encoded(const T& v) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(v, out);
  return out;
}

VirtualInputs emf_inputs(std::string_view side, std::optional<EmfSpatialCalibrationData> spatial = std::nullopt) {
  VirtualInputs in = side_inputs(side);
  in.emplace("emf_calib_data", encoded(sim::emf_calibration(5)));
  if (spatial) in.emplace("emf_spatial_calib_data", encoded(*spatial));
  return in;
}

// Coils in the hand model's transmitter frame, millimetres; the thumb at `thumb`, the others spread around it.
std::array<sim::CoilPose, 5> coils_at(const Eigen::Vector3d& thumb) {
  std::array<sim::CoilPose, 5> out;
  for (std::size_t f = 0; f < 5; ++f) {
    const Eigen::Vector3d p = thumb + Eigen::Vector3d(8.0 * f, 20.0 * f, -5.0 * f);
    Eigen::Map<Eigen::Vector3d>(out[f].position_mm.data()) = p;
  }
  return out;
}

HubMessage frame_message(const std::array<sim::CoilPose, 5>& coils, bool right, std::uint32_t seq,
                         const EmfSpatialCalibrationData* spatial = nullptr) {
  EmfRawData f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000 + seq;
  f.data = sim::emf_raw_frame(sim::emf_calibration(5), spatial, coils, right, 5, seq);
  return message_of(f);
}

Vector3f position_of(const core::schemas::EmfPose& p) {
  return {p.pose.position[0], p.pose.position[1], p.pose.position[2]};
}

class EmfPoses : public GloveHandlers {
 protected:
  // The user's hand model: a file the custom path names.
  void use_model(SdkParamStore& s, const std::string& text, std::string_view name) {
    const auto file = home_.path() / name;
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_TRUE(s.set(kHandModelPathKey, ParamValue(file.string())));
  }
};

TEST(EmfPoseTransforms, RemapMirrorAndOffset) {
  core::schemas::Pose p;
  p.position = {1, 2, 3};
  remap_to_model_frame(p);
  EXPECT_EQ(p.position, (std::array<float, 3>{-1, 3, 2}));
  // The identity becomes Q_B ⊗ Q_A.
  const Eigen::Quaternionf qa(-0.5f, 0.5f, 0.5f, -0.5f), qb(0, 0, 0.70710677f, 0.70710677f);
  const Eigen::Quaternionf want = qb.normalized() * qa.normalized();
  EXPECT_NEAR(p.orientation.x, want.x(), 1e-6f);
  EXPECT_NEAR(p.orientation.y, want.y(), 1e-6f);
  EXPECT_NEAR(p.orientation.z, want.z(), 1e-6f);
  EXPECT_NEAR(p.orientation.w, want.w(), 1e-6f);
  mirror_right_hand(p);
  EXPECT_EQ(p.position, (std::array<float, 3>{1, -3, 2}));
  EXPECT_NEAR(p.orientation.x, -want.x(), 1e-6f);
  EXPECT_NEAR(p.orientation.w, want.w(), 1e-6f);

  // Δ by hand: identity orientation, left hand. C·H·C = I and C·C = I, so Δ = A·B·(t − r).
  core::schemas::EmfSpatialRuntime rt;
  rt.rx_center_offset_m = {0.001f, 0.002f, 0.003f};
  rt.tx_center_offset_m = {0.010f, 0.020f, 0.030f};
  const auto d = structural_offset(rt, {0, 0, 0, 1}, false);
  // t − r = (0.009, 0.018, 0.027); B → (−0.009, −0.018, 0.027); A → (0.009, 0.027, −0.018).
  EXPECT_NEAR(d[0], 0.009f, 1e-7f);
  EXPECT_NEAR(d[1], 0.027f, 1e-7f);
  EXPECT_NEAR(d[2], -0.018f, 1e-7f);
  // The right hand, a half turn about z: H = diag(−1, −1, 1), R_q = H, so C·R_qᵀ·H·C = I again and Δ = H·A·B·(t − r).
  const auto dr = structural_offset(rt, {0, 0, 1, 0}, true);
  EXPECT_NEAR(dr[0], -0.009f, 1e-7f);
  EXPECT_NEAR(dr[1], -0.027f, 1e-7f);
  EXPECT_NEAR(dr[2], -0.018f, 1e-7f);
}

TEST_F(EmfPoses, FactoryErrors) {
  auto rt = runtime();
  auto s = store();
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(4);
  auto missing = emf_poses_factory(std::move(rx), s, side_inputs("left"), rt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Internal error: Missing emf_calib_data in dep_params");
  VirtualInputs bad = side_inputs("left");
  bad.emplace("emf_calib_data", std::vector<std::uint8_t>{0x05, 0x01});
  auto undecodable = emf_poses_factory(tx.subscribe(), s, std::move(bad), rt);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().to_string().starts_with("Internal error: Failed to deserialize EmfCalibrationData: "))
      << undecodable.error().to_string();
}

TEST_F(EmfPoses, SpatialCalibrationStatus) {
  auto spatial = sim::emf_spatial_calibration(sim::EmfSpatialModel::Model1, 5);
  auto model2 = sim::emf_spatial_calibration(sim::EmfSpatialModel::Model2, 5);
  auto empty = sim::emf_spatial_calibration(sim::EmfSpatialModel::Empty, 5);
  struct Case {
    std::string name;
    VirtualInputs inputs;
    std::string status;
  };
  VirtualInputs undecodable = emf_inputs("left");
  undecodable.emplace("emf_spatial_calib_data", std::vector<std::uint8_t>{0x01});
  std::vector<Case> cases;
  cases.push_back({"absent", emf_inputs("left"), "NotProvided"});
  cases.push_back({"undecodable", undecodable, "Undecodable"});
  cases.push_back({"empty", emf_inputs("left", empty), "Empty"});
  cases.push_back({"model 2", emf_inputs("left", model2), "UnsupportedModel(2)"});
  cases.push_back({"model 1", emf_inputs("left", spatial), "Usable"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_spatial_calibration(c.inputs).to_string(), c.status);
    auto rt = runtime();
    auto s = store();
    log::Capture cap;
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(4);
    ASSERT_TRUE(emf_poses_factory(tx.subscribe(), s, c.inputs, rt));
    auto structural = emf_poses_structural_factory(std::move(rx), s, c.inputs, rt);
    if (c.status == "NotProvided") {
      EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget, "emf_poses: no spatial calibration provided; using legacy gain path"));
    } else if (c.status == "Usable") {
      EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "emf_poses: spatial calibration active on 5/5 channels (model_id=1)"));
      EXPECT_TRUE(cap.contains(log::Level::Info, kStructuralTarget,
                               "emf_poses_structural: structural-origin poses on 5/5 fingers (model_id=1)"));
    } else {
      EXPECT_TRUE(cap.contains(log::Level::Info, kTarget,
                               "emf_poses: spatial calibration not used (" + c.status + "); using legacy gain path"));
    }
    if (c.status == "Usable") {
      EXPECT_TRUE(structural);
    } else {
      ASSERT_FALSE(structural);
      EXPECT_EQ(structural.error().to_string(),
                "Dependency not met for virtual resource 'emf_poses_structural': missing 'emf_spatial_calib_data (" +
                    c.status + ")'");
    }
  }
}

// Without reach planes, the first frame with a valid pose puts the thumb on its hand's side and every other finger
// next to the one before it; the solver's references follow, so later frames stay there.
TEST_F(EmfPoses, FirstFrameHeuristicWithoutPlanes) {
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    auto rt = runtime();
    auto s = store("erin");
    use_model(*s, "<robot name=\"hand\"></robot>", right ? "x_right.urdf" : "x_left.urdf");
    log::Capture cap;
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
    auto out = emf_poses_factory(std::move(rx), s, emf_inputs(right ? "right" : "left"), rt);
    ASSERT_TRUE(out);
    // The thumb on the wrong side of the hand (both hands have it at x > 0): the heuristic moves it over.
    const Eigen::Vector3d thumb(-40.0, 30.0, 50.0);
    for (std::uint32_t seq = 0; seq < 4; ++seq) {
      ASSERT_TRUE(tx.send(frame_message(coils_at(thumb + Eigen::Vector3d(0, seq, 0)), right, seq)));
      const Eigen::Vector3d t_true = thumb + Eigen::Vector3d(0, seq, 0);
      const auto poses = next_of<EmfPoseArray>(*out);
      ASSERT_EQ(poses.poses.size(), 5u);
      EXPECT_EQ(poses.header.seq, seq);
      EXPECT_EQ(poses.header.frame_id, right ? "r_hand_emf_tx" : "l_hand_emf_tx");
      const Vector3f t = position_of(poses.poses[0]);
      EXPECT_NEAR(std::abs(t.x()), 0.040f, 2e-4f);
      EXPECT_GT(t.x(), 0) << "frame " << seq;
      // Every finger on the thumb's side of the transmitter: the true coils, all negated.
      for (std::size_t f = 0; f < 5; ++f) {
        const Eigen::Vector3d c = t_true + Eigen::Vector3d(8.0 * f, 20.0 * f, -5.0 * f);
        EXPECT_LT((position_of(poses.poses[f]).cast<double>() * 1000 + c).norm(), 1.0) << "finger " << f;
      }
    }
    EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget,
                             "The selected hand URDF cannot be used for EMF pose correction: URDF is missing required "
                             "joint 'emf_tx_base_fixed'. Verify the selected URDF or recalibrate; standard position "
                             "handling remains active."));
  }
}

TEST_F(EmfPoses, FirstFrameWaitsForAValidPoseAndAnInvalidPoseBreaksTheChain) {
  auto rt = runtime();
  auto s = store("erin");
  use_model(*s, "<robot name=\"hand\"></robot>", "x_left.urdf");
  log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = emf_poses_factory(std::move(rx), s, emf_inputs("left"), rt);
  ASSERT_TRUE(out);
  EmfRawData zeros;
  zeros.data.assign(96, 0.0f);
  ASSERT_TRUE(tx.send(message_of(zeros)));
  const auto deferred = next_of<EmfPoseArray>(*out);
  for (const auto& p : deferred.poses) EXPECT_EQ(p.confidence, 0.0f);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           "Deferring Zarn Glove first-frame EMF flip: pose frame has no valid channels"));

  // Index invalid (a NaN amplitude): the middle finger has no neighbour to follow and keeps the solver's sign.
  const auto coils = coils_at({40.0, 30.0, 50.0});
  EmfRawData f;
  f.data = sim::emf_raw_frame(sim::emf_calibration(5), nullptr, coils, false, 5, 1);
  f.data[18] = std::numeric_limits<float>::quiet_NaN();
  algorithms::EmfSolver bare = algorithms::emf_solver_new(sim::emf_calibration(5));
  auto solved = algorithms::emf_solve(bare, f, "l_hand_emf_tx");
  remap_to_model_frame(solved.poses[2].pose);
  ASSERT_TRUE(tx.send(message_of(f)));
  const auto first = next_of<EmfPoseArray>(*out);
  EXPECT_EQ(first.poses[1].confidence, 0.0f);
  EXPECT_TRUE(std::isfinite(first.poses[1].pose.position[0]));
  EXPECT_EQ(first.poses[2].pose.position, solved.poses[2].pose.position);
  EXPECT_GT(first.poses[0].pose.position[0], 0) << "the first valid frame still runs the heuristic";
}

// With the planes of the hand model, a position whose negation alone lies inside its finger's plane is negated in
// every frame; a new hand model (a generation change) rebuilds them, an unusable one turns them off.
TEST_F(EmfPoses, PlanesCorrectEveryFrameAndFollowTheModel) {
  auto rt = runtime();
  auto s = store("erin");
  log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = emf_poses_factory(std::move(rx), s, emf_inputs("right"), rt);
  ASSERT_TRUE(out);
  // Where the built-in right hand's fingers reach: in front of the transmitter (by its own planes).
  auto planes = build_emf_reach_planes(builtin_hand_urdf(true), true);
  ASSERT_TRUE(planes);
  std::array<sim::CoilPose, 5> coils;
  for (std::size_t f = 0; f < 5; ++f) {
    // Far enough along the normal that only p, not -p, is inside.
    const Vector3f p = planes->planes[f].normal * (std::abs(planes->planes[f].offset) + 0.05f);
    for (int i = 0; i < 3; ++i) coils[f].position_mm[i] = p[i] * 1000.0;
  }
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    ASSERT_TRUE(tx.send(frame_message(coils, true, seq)));
    const auto poses = next_of<EmfPoseArray>(*out);
    for (std::size_t f = 0; f < 5; ++f) {
      const Eigen::Vector3d want(coils[f].position_mm[0], coils[f].position_mm[1], coils[f].position_mm[2]);
      EXPECT_LT((position_of(poses.poses[f]).cast<double>() * 1000 - want).norm(), 1.0) << "finger " << f;
    }
  }
  const std::string warn = "The selected hand URDF cannot be used for EMF pose correction: ";
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, warn), 0u);
  use_model(*s, "<robot name=\"right\"></robot>", "broken_right.urdf");
  for (std::uint32_t seq = 3; seq < 6; ++seq) {
    ASSERT_TRUE(tx.send(frame_message(coils, true, seq)));
    (void)next_of<EmfPoseArray>(*out);
  }
  EXPECT_EQ(cap.count(log::Level::Warn, kTarget, warn), 1u) << "rebuilt once, at the first frame of the generation";
}

// A subscription that starts while the wearer already holds a pose, the thumb lying across the palm in the pinches
// of the far fingers: every coil is where the simulated hand has it, on either side and for hands of their own. A
// thumb judged by its side of the hand alone would be mirrored through the transmitter for the whole subscription.
TEST_F(EmfPoses, AHoldAtTheStartOfTheSubscriptionPutsEveryCoilWhereTheHandHasIt) {
  for (bool right : {false, true}) {
    for (std::uint64_t seed : {3u, 11u, 37u}) {
      for (std::string_view pose : sim::kWearPoses) {
        SCOPED_TRACE(std::string(right ? "right" : "left") + " seed " + std::to_string(seed) + " " + std::string(pose));
        sim::SimOptions o;
        o.identity.type = sim::DeviceType::Glove;
        o.identity.hand = right ? sim::Handedness::Right : sim::Handedness::Left;
        o.hand_seed = seed;
        o.wear = *sim::parse_wear_mode("hold " + std::string(pose));
        auto wearer = sim::Simulator::start(std::move(o));
        ASSERT_TRUE(wearer) << wearer.error().message();
        auto rt = runtime();
        auto s = store("erin");  // no model of the user's: the built-in hand's planes and reach
        auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
        auto out = emf_poses_factory(std::move(rx), s, emf_inputs(right ? "right" : "left"), rt);
        ASSERT_TRUE(out);
        double worst_mm = 0;
        for (std::uint32_t seq = 0; seq < 4; ++seq) {
          const std::uint64_t t = 1'000'000 + 7'700 * seq;
          const auto truth = (*wearer)->glove_truth(t);
          ASSERT_TRUE(truth);
          const auto coils = sim::coil_poses(*truth);
          ASSERT_TRUE(tx.send(frame_message(coils, right, seq)));
          const auto poses = next_of<EmfPoseArray>(*out);
          ASSERT_EQ(poses.poses.size(), 5u);
          for (std::size_t f = 0; f < 5; ++f) {
            const Eigen::Vector3d want(coils[f].position_mm[0], coils[f].position_mm[1], coils[f].position_mm[2]);
            worst_mm = std::max(worst_mm, (position_of(poses.poses[f]).cast<double>() * 1000 - want).norm());
          }
        }
        EXPECT_LT(worst_mm, 5.0);
      }
    }
  }
}

// A subscription that starts while the hand opens its palm, the thumb swung out where its reach cannot tell p from
// -p and its side of the transmitter misleads: the guess is taken back once the reach is clear, and the thumb
// follows the hand from there.
TEST_F(EmfPoses, AThumbGuessedWhereItsReachCannotTellIsTakenBackOnceItCan) {
  auto planes = build_emf_reach_planes(builtin_hand_urdf(false), false);
  ASSERT_TRUE(planes);
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Glove;
  o.identity.hand = sim::Handedness::Left;
  auto wearer = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(wearer) << wearer.error().message();
  auto opening = (*wearer)->wear(*sim::parse_wear_mode("hold flat_open"));
  ASSERT_TRUE(opening) << opening.error();
  const auto thumb_at = [&](std::uint64_t t) {
    const auto truth = (*wearer)->glove_truth(t);
    if (!truth) return Vector3f(Vector3f::Constant(std::numeric_limits<float>::quiet_NaN()));
    const auto& c = truth->coils[0].position;
    return Vector3f(float(c[0]), float(c[1]), float(c[2]));
  };
  // The first moment of the change at which the thumb's reach cannot decide.
  std::uint64_t start = *opening;
  while (start < *opening + 500'000 && thumb_reach_side(*planes, thumb_at(start)) != 2) start += 1'000;
  ASSERT_LT(start, *opening + 500'000) << "the open palm puts the thumb where its reach cannot tell";
  ASSERT_LT(thumb_at(start).x(), 0.0f) << "on the side that misleads";

  auto rt = runtime();
  auto s = store("erin");
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = emf_poses_factory(std::move(rx), s, emf_inputs("left"), rt);
  ASSERT_TRUE(out);
  std::optional<std::uint32_t> decided;
  for (std::uint32_t seq = 0; seq < 130; ++seq) {
    const std::uint64_t t = start + 7'700 * std::uint64_t{seq};
    const auto truth = (*wearer)->glove_truth(t);
    ASSERT_TRUE(truth);
    const auto coils = sim::coil_poses(*truth);
    ASSERT_TRUE(tx.send(frame_message(coils, false, seq)));
    const auto poses = next_of<EmfPoseArray>(*out);
    if (!decided && thumb_reach_side(*planes, thumb_at(t)) != 2) decided = seq;
    const Eigen::Vector3d want(coils[0].position_mm[0], coils[0].position_mm[1], coils[0].position_mm[2]);
    const double off_mm = (position_of(poses.poses[0]).cast<double>() * 1000 - want).norm();
    if (seq == 0) {
      EXPECT_GT(off_mm, 50.0) << "the guess by the side";
    } else if (decided) {
      EXPECT_LT(off_mm, 5.0) << "frame " << seq;
    }
  }
  EXPECT_TRUE(decided) << "the reach decided within the second";
}

TEST_F(EmfPoses, AFailedSendIsIgnoredUntilTheUpstreamCloses) {
  auto rt = runtime();
  auto s = store();
  log::Capture cap;
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  {
    auto out = emf_poses_factory(std::move(rx), s, emf_inputs("left"), rt);
    ASSERT_TRUE(out);
  }  // nobody reads the output
  for (std::uint32_t seq = 0; seq < 5; ++seq) ASSERT_TRUE(tx.send(frame_message(coils_at({40, 30, 50}), false, seq)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tx.receiver_count(), 1u) << "the task still holds its upstream";
  { auto gone = std::move(tx); }
  EXPECT_TRUE(wait_for([&] { return cap.contains(log::Level::Debug, kTarget, "EMF poses handler: source closed"); }));
}

TEST_F(EmfPoses, StructuralAddsTheOffsetsToValidPoses) {
  auto rt = runtime();
  auto s = store();
  auto spatial = *sim::emf_spatial_calibration(sim::EmfSpatialModel::Model1, 5);
  spatial.channels.erase(spatial.channels.begin() + 3);  // the ring finger has no runtime
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(8);
  auto out = emf_poses_structural_factory(std::move(rx), s, emf_inputs("right", spatial), rt);
  ASSERT_TRUE(out);
  EmfPoseArray in;
  in.header.seq = 9;
  for (std::size_t f = 0; f < 5; ++f) {
    core::schemas::EmfPose p;
    p.pose.position = {0.01f * f, 0.02f, 0.05f};
    p.pose.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
    p.confidence = 0.9f;
    in.poses.push_back(p);
  }
  in.poses[1].confidence = 0;
  in.poses[2].pose.position[1] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(tx.send(message_of(in)));
  const auto got = next_of<EmfPoseArray>(*out);
  ASSERT_EQ(got.poses.size(), 5u);
  EXPECT_EQ(got.header.seq, 9u);
  for (std::size_t f : {1u, 3u}) EXPECT_EQ(got.poses[f], in.poses[f]) << f;
  EXPECT_TRUE(std::isnan(got.poses[2].pose.position[1]));
  EXPECT_EQ(got.poses[2].pose.position[0], in.poses[2].pose.position[0]);
  for (std::size_t f : {0u, 4u}) {
    const auto d = structural_offset(spatial.channels[f == 0 ? 0 : 3].runtime, in.poses[f].pose.orientation, true);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(got.poses[f].pose.position[i], in.poses[f].pose.position[i] + d[i]);
    EXPECT_EQ(got.poses[f].pose.orientation, in.poses[f].pose.orientation);
  }
}

}  // namespace
}  // namespace emf_poses_test
}  // namespace zarn::sdk::glove
