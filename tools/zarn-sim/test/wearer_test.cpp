// The glove's wearer on the device's own time: a hand of its own, the calibration poses taken and held, a change
// of pose, and the tactile calibration's motions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "live_sampling.hpp"
#include "payload_readers.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/sim/glove_truth.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sim::test {
namespace wearer_test {  // its own names in the unity unit it shares
namespace {

constexpr double kHz = 200;  // the EMF stream's full rate

// Builds a worn glove that the tests can repeat: hand and hand_seed choose the wearer's hand, so
// two gloves made with the same arguments can be compared exactly. The mode must be one that
// parse_wear_mode accepts, as its result is dereferenced unchecked.
std::unique_ptr<DeviceModel> glove(Handedness hand, std::uint64_t hand_seed, std::string_view mode) {
  Identity id;
  id.type = DeviceType::Glove;
  id.hand = hand;
  auto model = std::make_unique<DeviceModel>(id, 1, 0, hand_seed);
  EXPECT_TRUE(model->wear(*parse_wear_mode(mode), true));
  return model;
}

// Turns seconds since boot into the device clock's microseconds: 1.5 becomes 1,500,000 plus the
// clock offset. The offset is read at each call, so gloves with different skews can be asked about
// the same moment since boot. The time must not be negative, because it is cast to an unsigned
// integer, and the result must hold a truth.
GloveTruth truth_at(const DeviceModel& model, double since_boot_s) {
  return *model.glove_truth(static_cast<std::uint64_t>(since_boot_s * 1e6) + model.clock_offset_us());
}

double distance(const TruthPose& a, const TruthPose& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1], a.position[2] - b.position[2]);
}

// The largest population variance of a coil coordinate over consecutive truths.
double largest_variance(const std::vector<GloveTruth>& window) {
  double worst = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t k = 0; k < 3; ++k) {
      double mean = 0, var = 0;
      for (const auto& t : window) mean += t.coils[f].position[k];
      mean /= static_cast<double>(window.size());
      for (const auto& t : window) var += std::pow(t.coils[f].position[k] - mean, 2);
      // Divides by n, not n - 1, so the window must hold at least one truth. A coordinate that
      // spends half the frames at 0 and half at 0.01 has mean 0.005 and variance 0.000025.
      worst = std::max(worst, var / static_cast<double>(window.size()));
    }
  }
  return worst;
}

// The default limits are the right hand's, and a left hand is checked against their mirror.
// joint_angles is one flat array, so i runs on across the fingers and relies on the angles lying
// in the same order as the limits. The 1e-12 only forgives rounding at a limit.
void expect_within_limits(const GloveTruth& t, bool right) {
  const auto limits = right ? gauge::default_joint_limits() : gauge::mirror_joint_limits(gauge::default_joint_limits());
  std::size_t i = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    for (const auto& l : limits.fingers[f]) {
      EXPECT_GE(t.joint_angles[i], l.lower - 1e-12) << "angle " << i;
      EXPECT_LE(t.joint_angles[i], l.upper + 1e-12) << "angle " << i;
      ++i;
    }
  }
}

TEST(Wearer, HoldsEachPoseStillButForATremorInsideTheJointLimits) {
  for (Handedness hand : {Handedness::Left, Handedness::Right}) {
    for (std::uint64_t seed : {0u, 11u}) {
      for (std::string_view pose : kWearPoses) {
        SCOPED_TRACE(std::string(to_string(hand)) + " hand seed " + std::to_string(seed) + " " + std::string(pose));
        const auto model = glove(hand, seed, "hold " + std::string(pose));
        std::vector<GloveTruth> truths;
        // 260 frames at 200 Hz cover 1.0 s to 2.295 s after boot.
        for (int i = 0; i < 260; ++i) truths.push_back(truth_at(*model, 1.0 + i / kHz));
        for (const auto& t : truths) expect_within_limits(t, hand == Handedness::Right);
        const double variance = largest_variance(truths);
        // Both bounds are variances: their square roots put the standard deviation between 0.00001
        // and about 0.0014. The lower one fails a perfectly frozen hand, the upper one a hand that
        // drifts.
        EXPECT_GT(variance, 1e-10) << "a person's hand trembles";
        EXPECT_LT(variance, 2e-6) << "far under what the calibration calls steady";
        if (pose.starts_with("pinch_")) {
          // Relies on the pinch poses coming first in kWearPoses, in finger order: pinch_index at
          // place 0 gives coil 1, pinch_pinky at place 3 gives coil 4. Coil 0 is one side of each
          // pinch. Putting another pose ahead of them would compare the wrong coils.
          const std::size_t target = 1 + static_cast<std::size_t>(std::ranges::find(kWearPoses, pose) - kWearPoses.begin());
          EXPECT_LT(distance(truths[0].coils[0], truths[0].coils[target]), 0.05) << "the fingertips meet";
        }
      }
    }
  }
}

TEST(Wearer, AChangeOfPoseMovesClearlyAndIsSettledWithinHalfASecond) {
  const std::pair<std::string_view, std::string_view> changes[] = {
      {"cycle", "hold flat_open"},
      {"hold flat_open", "hold pinch_index"},
      {"hold pinch_pinky", "hold four_finger_bend_90"},
      {"hold four_finger_bend_90", "hold flat_open"},
      {"hold pinch_ring", "motion claw_curl"},
  };
  for (const auto& [from, to] : changes) {
    SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
    const auto model = glove(Handedness::Left, 23, from);
    // The reference: the same hand, given the new mode from the start and never changed.
    const auto settled = glove(Handedness::Left, 23, to);
    // Must come before wear(), which stamps the change with the device's time.
    model->set_clock_skew_us(5'000'000);  // the change comes five seconds after boot
    auto moved_at = model->wear(*parse_wear_mode(to));
    ASSERT_TRUE(moved_at);
    // Takes the offset off again, since truth_at() adds it back.
    const double t0 = static_cast<double>(*moved_at - model->clock_offset_us()) / 1e6;
    double widest = 0;
    std::vector<GloveTruth> window;
    for (int i = 0; i < 0.5 * kHz; ++i) {
      window.push_back(truth_at(*model, t0 + i / kHz));
      // Keeps the newest ten frames, 45 ms from first to last at 200 Hz. The loop covers 100
      // frames, so the movement has to show within the half second after the change.
      if (window.size() > 10) window.erase(window.begin());
      if (window.size() == 10) widest = std::max(widest, largest_variance(window));
    }
    // Ten times the ceiling the held poses are given above.
    EXPECT_GT(widest, 2e-5) << "ten frames at full rate see the hand move";
    for (double dt : {0.5, 0.8, 1.7}) {
      // Exact equality, not nearness: after half a second nothing of the former pose may remain.
      // For claw_curl it also means that the motion's phase does not depend on when the change
      // came.
      EXPECT_EQ(truth_at(*model, t0 + dt).joint_angles, truth_at(*settled, t0 + dt).joint_angles) << dt;
    }
    // What the hand did before the change stays the truth of that time.
    const auto before = glove(Handedness::Left, 23, from);
    EXPECT_EQ(truth_at(*model, t0 - 0.1).joint_angles, truth_at(*before, t0 - 0.1).joint_angles);
  }
}

TEST(Wearer, TactileMotionsMoveTheJointsAndPressTheZones) {
  for (std::string_view motion : kWearMotions) {
    SCOPED_TRACE(motion);
    const auto model = glove(Handedness::Right, 0, "motion " + std::string(motion));
    std::array<double, 21> lo{}, hi{};
    // Starts both extremes out of reach, so the first frame replaces them.
    lo.fill(1e9);
    hi.fill(-1e9);
    // 300 frames, 20 ms apart, so each motion is followed for six seconds.
    for (int i = 0; i < 6 * 50; ++i) {
      const GloveTruth t = truth_at(*model, 1.0 + i / 50.0);
      expect_within_limits(t, true);
      for (std::size_t k = 0; k < 21; ++k) {
        lo[k] = std::min(lo[k], t.joint_angles[k]);
        hi[k] = std::max(hi[k], t.joint_angles[k]);
      }
    }
    double widest = 0;
    // One joint with a wide enough range suffices, as a motion need not move all of them.
    for (std::size_t k = 0; k < 21; ++k) widest = std::max(widest, hi[k] - lo[k]);
    EXPECT_GT(widest, 0.3) << "a motion is a movement";

    float least = 1e9f, most = -1e9f;
    const auto samples = sweep(*model, "tactile", 6.0, 20);
    for (const Bytes& sample : samples) {
      const auto frame = read_tactile(sample);
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->data.size(), 744u);
      for (float v : frame->data) {
        // Counting these negative fillers would widen the spread without any pressure. If a
        // recording held nothing else, most - least would stay hugely negative and the checks
        // below would fail.
        if (v < 0) continue;  // cells after the last zone
        least = std::min(least, v);
        most = std::max(most, v);
      }
    }
    EXPECT_GT(most - least, 1e-6f) << "a tactile recording with a signal";
    if (motion != "abduction") {
      EXPECT_GT(most - least, 5.0f) << "the fingers press as they curl (kPa)";
    }
    // A second glove with the same seed must give the same bytes, so nothing may depend on the
    // wall clock or on an unseeded draw.
    EXPECT_EQ(sweep(*glove(Handedness::Right, 0, "motion " + std::string(motion)), "tactile", 6.0, 20), samples)
        << "the pressures follow the hand alone";
  }
}

TEST(Wearer, OnlyAGloveHasOne) {
  DeviceModel hand = model_of(DeviceType::Zh2);
  // WearMode{} is the valid cycle mode, so the refusal can only come from the device type.
  EXPECT_EQ(hand.wear(WearMode{}).error(), "only a glove has a wearer");
}

TEST(Wearer, ModesParseAndNameWhatIsWrong) {
  EXPECT_EQ(parse_wear_mode("cycle"), WearMode{});
  EXPECT_EQ(parse_wear_mode("hold flat_open"), (WearMode{WearMode::Kind::Hold, "flat_open", {}}));
  EXPECT_EQ(parse_wear_mode("motion abduction"), (WearMode{WearMode::Kind::Motion, "abduction", {}}));
  // The message quotes the whole input, not just its first word, which is why extra words after
  // cycle or imu_rest show up in it.
  const std::string expected =
      "expected cycle, hold POSE, motion NAME, imu_rest, imu_finger FINGER [palm-down|palm-side], "
      "imu_palm [three-axis|one-axis] or fidget, got ";
  EXPECT_EQ(parse_wear_mode("dance").error(), expected + "'dance'");
  EXPECT_EQ(parse_wear_mode("cycle fast").error(), expected + "'cycle fast'");
  EXPECT_EQ(parse_wear_mode("imu_rest now").error(), expected + "'imu_rest now'");
  using K = WearMode::Kind;
  // A variant left out is filled in: imu_finger gets palm-down and imu_palm gets three-axis.
  const std::pair<std::string_view, WearMode> modes[] = {
      {"imu_rest", {K::ImuRest, "", ""}},
      {"imu_finger thumb", {K::ImuFinger, "thumb", "palm-down"}},
      {"imu_finger pinky palm-side", {K::ImuFinger, "pinky", "palm-side"}},
      {"imu_palm", {K::ImuPalm, "", "three-axis"}},
      {"imu_palm one-axis", {K::ImuPalm, "", "one-axis"}},
      {"fidget", {K::Fidget, "", ""}},
  };
  for (const auto& [text, mode] : modes) EXPECT_EQ(parse_wear_mode(text), mode) << text;
  EXPECT_EQ(parse_wear_mode("imu_finger toe").error(),
            "unknown finger 'toe': expected thumb, index, middle, ring, pinky");
  EXPECT_EQ(parse_wear_mode("imu_finger index upside-down").error(),
            "unknown imu_finger variant 'upside-down': expected palm-down, palm-side");
  EXPECT_EQ(parse_wear_mode("imu_palm two-axis").error(),
            "unknown imu_palm variant 'two-axis': expected three-axis, one-axis");
  // Only the start of the list is compared, so names can be added at its end without touching this
  // test.
  EXPECT_TRUE(parse_wear_mode("hold thumb_to_index_dip").error().starts_with("unknown pose 'thumb_to_index_dip': expected pinch_index"));
  EXPECT_TRUE(parse_wear_mode("motion wave").error().starts_with("unknown motion 'wave': expected four_finger_L_thumb_in"));
}

// The still hand the IMU-mount calibration starts from: every IMU's gyroscope reads its noise alone, in both
// sides; fidgeting, no fingertip is ever still for a quarter of a second.
TEST(Wearer, RestsForTheImuCalibrationStillAndFidgetsNeverStill) {
  for (Handedness hand : {Handedness::Left, Handedness::Right}) {
    for (std::string_view path : {"imu_raw/palm", "imu_raw/thumb", "imu_raw/pinky"}) {
      SCOPED_TRACE(path);
      const auto still = glove(hand, 0, "imu_rest");
      double sum = 0;
      const auto samples = sweep(*still, path, 2.0, 100);
      for (const Bytes& b : samples) {
        const auto imu = read_imu(b);
        ASSERT_TRUE(imu);
        sum += std::hypot(imu->angular_velocity[0], imu->angular_velocity[1], imu->angular_velocity[2]);
      }
      // The length of a noisy vector is never negative, so noise does not average out to zero and
      // the mean needs some room.
      EXPECT_LT(sum / static_cast<double>(samples.size()), 0.02);

      const auto restless = glove(hand, 0, "fidget");
      const auto moving = sweep(*restless, path, 6.0, 100);
      double window = 0;  // over the last quarter of a second
      for (std::size_t i = 0; i < moving.size(); ++i) {
        const auto imu = read_imu(moving[i]);
        ASSERT_TRUE(imu);
        // A running mean over 25 samples, a quarter of a second at 100 Hz: each sample adds its
        // 25th part and, from i = 25 on, the one 25 places back is taken off. At i = 25 it covers
        // samples 1 to 25.
        window += std::hypot(imu->angular_velocity[0], imu->angular_velocity[1], imu->angular_velocity[2]) / 25;
        if (i >= 25) {
          // Needs no check of its own, since this sample was already read successfully 25 rounds
          // earlier.
          const auto old = read_imu(moving[i - 25]);
          window -= std::hypot(old->angular_velocity[0], old->angular_velocity[1], old->angular_velocity[2]) / 25;
          EXPECT_GT(window, 0.2) << "at sample " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace wearer_test
}  // namespace zarn::sim::test
