// The EMF pose solver on frames built from chosen coupling matrices and coil poses: the range, direction,
// orientation and confidence of each channel, the degraded inputs it answers with defaults, and the continuity
// it keeps between frames.
#include "algorithms/emf_solver.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <numbers>

#include "devices/zarn_glove/handlers/emf_poses.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/emf_synth.hpp"

namespace zarn::sdk::algorithms {
namespace emf_solver_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::EmfCalibrationData;
using core::schemas::EmfRawData;
using core::schemas::EmfSpatialCalibrationData;
using Eigen::Matrix3f;
using Eigen::Vector3f;

// Builds raw EMF frames from signed 3×3 coupling matrices, solves them and compares the published
// poses with the geometry behind them. Control runs from a calibration to emf_solver_new,
// optionally through emf_solver_load_spatial, and then to emf_solve. The solver carries a position
// reference and quaternion continuity from frame to frame, so tests of continuity keep one solver
// over several frames, while comparisons that this state would disturb take a new one. Log
// captures check the warnings beside the poses. The last tests send simulated coil poses through
// the solver and the handler's frame conversions, and check the parsing of dropout arguments.
constexpr std::string_view kTarget = kEmfSolverTarget;
constexpr float kPi = std::numbers::pi_v<float>;

// Unit gains and no fixed phases: the corrected matrix is the signed, feedback-normalised amplitude.
EmfCalibrationData unit_calibration(std::size_t n) {
  EmfCalibrationData cal;
  for (std::size_t c = 0; c < n; ++c) {
    core::schemas::EmfChannelCalibration ch;
    // Ids follow the index, so channel c of the calibration belongs to block c of the frame. The
    // cast limits n to 256 before ids repeat.
    ch.channel_id = static_cast<std::uint8_t>(c);
    ch.rx_coef = {1, 1, 1};
    ch.tx_coef = {1, 1, 1};
    cal.channels.push_back(ch);
  }
  return cal;
}

// A frame whose channels carry these signed matrices (sign as a phase of 0 or π), with unit feedback.
EmfRawData frame_of(const std::vector<Matrix3f>& couplings, std::uint32_t seq = 7) {
  EmfRawData f;
  // The first test checks that seq and timestamp reach the output unchanged, while frame_id is
  // replaced by the name passed to emf_solve.
  f.header.seq = seq;
  f.header.timestamp_us = 123456;
  f.header.frame_id = "device";
  // A channel takes 18 consecutive values: nine amplitudes row by row (receiver axis r,
  // transmitter axis t), then nine phases in the same order. Element (r, t) of channel c thus has
  // its amplitude at 18c + 3r + t and its phase nine places later.
  for (const auto& c : couplings) {
    for (int r = 0; r < 3; ++r) {
      for (int t = 0; t < 3; ++t) f.data.push_back(std::abs(c(r, t)));
    }
    for (int r = 0; r < 3; ++r) {
      for (int t = 0; t < 3; ++t) f.data.push_back(c(r, t) < 0 ? kPi : 0.0f);
    }
  }
  // The transmitter feedback comes once, after the last channel: three amplitudes of 1, then three
  // phases of 0. Five channels make 5 × 18 + 6 = 96 values, so cutting a frame to 90 removes
  // exactly this block.
  for (float v : {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f}) f.data.push_back(v);
  return f;
}

// The dipole coupling of a receiver at `position` (metres) turned by `rotation`, in the solver's frame.
Matrix3f dipole(const Vector3f& position, const Matrix3f& rotation = Matrix3f::Identity()) {
  const float r = position.norm() * 1000;
  const Vector3f u = position.normalized();
  return rotation.transpose() * (3 * u * u.transpose() - Matrix3f::Identity()) / (std::sqrt(6.0f) * r * r * r);
}

Vector3f position_of(const core::schemas::EmfPose& p) {
  return {p.pose.position[0], p.pose.position[1], p.pose.position[2]};
}

void expect_default(const core::schemas::EmfPose& p) {
  // Both comparisons are exact: a channel that was not solved must carry the untouched default
  // pose, not merely a small one.
  EXPECT_EQ(p.pose, core::schemas::Pose{});
  EXPECT_EQ(p.confidence, 0.0f);
}

TEST(EmfSolver, NoChannelsGiveAnEmptyArrayWithTheFramesHeader) {
  // The capture has to exist before the solver, because the warning comes from emf_solver_new and
  // not from the solve.
  log::Capture cap;
  EmfSolver s = emf_solver_new({});
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF calibration has no channels; solver will output empty poses"));
  auto out = emf_solve(s, frame_of({Matrix3f::Identity()}), "l_hand_emf_tx");
  EXPECT_EQ(out.header.seq, 7u);
  EXPECT_EQ(out.header.timestamp_us, 123456u);
  EXPECT_EQ(out.header.frame_id, "l_hand_emf_tx");
  EXPECT_TRUE(out.poses.empty());
}

TEST(EmfSolver, ConfidenceRangeAndNearZeroMatrices) {
  struct Case {
    std::string name;
    Matrix3f c;
    float confidence;
    float range_m;
  };
  // Ranges follow from norm^(−1/3) millimetres. The 2:1:1 case has the norm √6e-6, about 2.45e-6,
  // hence about 74 mm. A norm of 1e-9 gives 1000 mm, still above the cut-off, while 5e-11 is below
  // it and yields range zero. Confidence falls from 1 for the dipole's 2:1:1 ratio to about 0.18
  // for equal singular values and 0 for a single one.
  const Case cases[] = {
      {"dipole ratio 2:1:1", Vector3f(2e-6f, 1e-6f, 1e-6f).asDiagonal(), 1.0f, std::pow(std::sqrt(6e-12f), -1 / 3.0f) / 1000},
      {"equal singular values", Matrix3f::Identity() * 1e-6f, 1 - std::sqrt(2.0f / 3), std::pow(std::sqrt(3e-12f), -1 / 3.0f) / 1000},
      {"norm 1e-9: one metre", Vector3f(1e-9f, 0, 0).asDiagonal(), 0.0f, 1.0f},
      {"norm below 1e-10: zero", Vector3f(5e-11f, 0, 0).asDiagonal(), 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmfSolver s = emf_solver_new(unit_calibration(1));
    log::Capture cap;
    auto out = emf_solve(s, frame_of({c.c}), "tx");
    ASSERT_EQ(out.poses.size(), 1u);
    EXPECT_NEAR(out.poses[0].confidence, c.confidence, 1e-4);
    // The tolerance is 0.1 mm here, since no range in the table exceeds one metre. Comparing the
    // length alone leaves the direction's sign out of this test.
    EXPECT_NEAR(position_of(out.poses[0]).norm(), c.range_m, 1e-4 * std::max(1.0f, c.range_m));
    // This checks both ways: the warning must appear for the zero-range case and must be absent
    // for the others.
    EXPECT_EQ(cap.contains(log::Level::Warn, kTarget, "EMF channel 0 corrected amplitude matrix is near-zero (norm="),
              c.range_m == 0);
    EXPECT_TRUE(s.position_ref[0].has_value()) << "a near-zero matrix still counts as solved";
  }
}

TEST(EmfSolver, PositionAndOrientationOfADipole) {
  const Vector3f p(0.03f, -0.05f, 0.08f);
  const Matrix3f rot = Eigen::AngleAxisf(0.7f, Vector3f(1, 2, -1).normalized()).toRotationMatrix();
  EmfSolver s = emf_solver_new(unit_calibration(1));
  auto out = emf_solve(s, frame_of({dipole(p, rot)}), "tx");
  const Vector3f got = position_of(out.poses[0]);
  // u and −u give the same 3uuᵀ − I, so a first frame fixes the position only up to its sign, and
  // either one is accepted.
  EXPECT_LT(std::min((got - p).norm(), (got + p).norm()), 1e-5f) << "the sign is the SVD's";
  const auto& o = out.poses[0].pose.orientation;
  const Eigen::Quaternionf q(o.w, o.x, o.y, o.z);
  EXPECT_NEAR(q.norm(), 1.0f, 1e-5f);
  // The difference is taken as a rotation, so q and −q, which describe the same turn, pass alike.
  EXPECT_LT(Eigen::AngleAxisf(q.toRotationMatrix().transpose() * rot).angle(), 1e-3f);
  EXPECT_NEAR(out.poses[0].confidence, 1.0f, 1e-4);
}

TEST(EmfSolver, ShortFramesSolveWhatTheyHold) {
  std::vector<Matrix3f> five;
  for (int c = 0; c < 5; ++c) five.push_back(dipole(Vector3f(0.02f * (c + 1), 0.05f, 0.04f)));
  {
    SCOPED_TRACE("exactly 90 values: no feedback");
    EmfSolver s = emf_solver_new(unit_calibration(5));
    auto f = frame_of(five);
    f.data.resize(90);
    log::Capture cap;
    auto out = emf_solve(s, f, "tx");
    EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "EMF raw data missing TX feedback (len=90, expected>=96), using defaults"), 1u);
    // The frame was built with unit feedback, so the defaults must leave the 2:1:1 ratio, and with
    // it the confidence, intact.
    for (const auto& p : out.poses) EXPECT_GT(p.confidence, 0.99f);
  }
  {
    SCOPED_TRACE("50 values");
    EmfSolver s = emf_solver_new(unit_calibration(5));
    auto f = frame_of(five);
    // 50 = 2 × 18 + 14: channels 0 and 1 are whole, channel 2 starts at 36 with 14 of its 18
    // values, and channels 3 and 4 start past the end. Their remainder must be reported as 0
    // rather than wrap below zero.
    f.data.resize(50);
    log::Capture cap;
    auto out = emf_solve(s, f, "tx");
    ASSERT_EQ(out.poses.size(), 5u);
    EXPECT_GT(out.poses[0].confidence, 0.99f);
    EXPECT_GT(out.poses[1].confidence, 0.99f);
    for (int c = 2; c < 5; ++c) expect_default(out.poses[c]);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF channel 2 data incomplete (offset=36, need=18, have=14), using default pose"));
    EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF channel 3 data incomplete (offset=54, need=18, have=0), using default pose"));
    EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF channel 4 data incomplete (offset=72, need=18, have=0), using default pose"));
    // A channel answered with the default stores no reference, unlike a near-zero matrix, which
    // does.
    EXPECT_FALSE(s.position_ref[2].has_value());
  }
}

TEST(EmfSolver, PhasesOfExactlyAQuarterAndThreeQuarterTurnArePositive) {
  const Matrix3f c = dipole(Vector3f(0.04f, 0.06f, -0.03f), Eigen::AngleAxisf(0.4f, Vector3f::UnitY()).toRotationMatrix());
  EmfSolver s0 = emf_solver_new(unit_calibration(1));
  const auto base = emf_solve(s0, frame_of({c}), "tx").poses[0];
  auto f = frame_of({c});
  // Element (0, 0) and (1, 1) positive by their phase, whatever the phase said before.
  f.data[0] = std::abs(c(0, 0));
  f.data[4] = std::abs(c(1, 1));
  const float was00 = c(0, 0) < 0 ? -1.0f : 1.0f;
  const float was11 = c(1, 1) < 0 ? -1.0f : 1.0f;
  Matrix3f positive = c;
  // The expected matrix is built by sign alone, so frame_of encodes it with phase 0 where f uses
  // the quarter and three-quarter turn. Equal poses then mean that both phases were read as
  // positive.
  positive(0, 0) = std::abs(c(0, 0));
  positive(1, 1) = std::abs(c(1, 1));
  // Phases start nine places after the amplitudes, and element (1, 1) is number 3 × 1 + 1 = 4 in
  // row order.
  f.data[9 + 0] = 1.5707964f;
  f.data[9 + 4] = 4.712389f;
  // Every solve in this test gets its own solver, as a reference or quaternion sign kept from an
  // earlier frame could change the pose and break the exact comparison.
  EmfSolver s1 = emf_solver_new(unit_calibration(1));
  const auto quarter = emf_solve(s1, f, "tx").poses[0];
  EmfSolver s2 = emf_solver_new(unit_calibration(1));
  const auto expected = emf_solve(s2, frame_of({positive}), "tx").poses[0];
  EXPECT_EQ(quarter, expected);
  // Forcing an element positive changes the matrix only if it was negative before, so a difference
  // from the base pose can be demanded only then.
  if (was00 < 0 || was11 < 0) {
    EXPECT_NE(quarter, base);
  }
  f.data[9 + 0] = 1.5707964f + 0.001f;  // just past the quarter turn: negative
  EmfSolver s3 = emf_solver_new(unit_calibration(1));
  // The same amplitude now with a minus sign, which frame_of writes as phase π: a phase barely
  // past the quarter turn must give the identical pose.
  positive(0, 0) = -positive(0, 0);
  EmfSolver s4 = emf_solver_new(unit_calibration(1));
  EXPECT_EQ(emf_solve(s3, f, "tx").poses[0], emf_solve(s4, frame_of({positive}), "tx").poses[0]);
}

TEST(EmfSolver, TheHemisphereFollowsTheReferenceAndTheFlips) {
  const Matrix3f c = dipole(Vector3f(0, 0, 0.05f));
  EmfSolver s = emf_solver_new(unit_calibration(1));
  // No reference exists yet, so p0 takes whichever sign the decomposition gives. The checks below
  // are therefore relative to p0 and not to the +z position the frame was made from.
  const Vector3f p0 = position_of(emf_solve(s, frame_of({c}), "tx").poses[0]);
  EXPECT_NEAR(std::abs(p0.z()), 0.05f, 1e-5f);
  // The reference now says -p0: the same frame publishes -p0, whose reference it then keeps.
  emf_solver_flip_channel(s, 0);
  EXPECT_LT((position_of(emf_solve(s, frame_of({c}), "tx").poses[0]) + p0).norm(), 1e-6f);
  // The repeat shows that the flip lasts: the solve above published −p0 and must not have returned
  // the reference to p0.
  EXPECT_LT((position_of(emf_solve(s, frame_of({c}), "tx").poses[0]) + p0).norm(), 1e-6f);
  // A non-finite channel leaves the reference alone.
  {
    auto nan_frame = frame_of({c});
    // Index 3 is the amplitude of element (1, 0). One bad value is enough to reject the whole
    // channel.
    nan_frame.data[3] = std::numeric_limits<float>::quiet_NaN();
    log::Capture cap;
    const auto out = emf_solve(s, nan_frame, "tx").poses[0];
    expect_default(out);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget,
                             "EMF channel 0 corrected amplitude matrix is not finite, using default pose"));
    EXPECT_LT((position_of(emf_solve(s, frame_of({c}), "tx").poses[0]) + p0).norm(), 1e-6f);
  }
  // A near-zero matrix sets the reference to zero: a tie, so the SVD's own sign comes back.
  emf_solve(s, frame_of({Vector3f(5e-11f, 0, 0).asDiagonal()}), "tx");
  EXPECT_LT((position_of(emf_solve(s, frame_of({c}), "tx").poses[0]) - p0).norm(), 1e-6f);
  // Out of range or without a reference, a flip does nothing.
  emf_solver_flip_channel(s, 1);
  EmfSolver fresh = emf_solver_new(unit_calibration(1));
  emf_solver_flip_channel(fresh, 0);
  EXPECT_FALSE(fresh.position_ref[0].has_value());
}

TEST(EmfSolver, QuaternionSignStaysContinuous) {
  // Turns about -x of 119° and 121° convert on either side of the conversion's branch, to quaternions of
  // opposite sign; the second is published with the sign of the first.
  const Vector3f p(0.02f, 0.06f, 0.05f);
  // The trace of a turn by θ is 1 + 2cos θ: about +0.03 at 119° and −0.03 at 121°. The sign change
  // lies at 120°, where a conversion that branches on the trace switches formula although the hand
  // has hardly moved.
  const auto turned = [&](float deg) {
    return dipole(p, Eigen::AngleAxisf(deg * kPi / 180, -Vector3f::UnitX()).toRotationMatrix());
  };
  EmfSolver fresh = emf_solver_new(unit_calibration(1));
  const auto alone = emf_solve(fresh, frame_of({turned(121)}), "tx").poses[0].pose.orientation;
  EmfSolver s = emf_solver_new(unit_calibration(1));
  const auto first = emf_solve(s, frame_of({turned(119)}), "tx").poses[0].pose.orientation;
  const auto second = emf_solve(s, frame_of({turned(121)}), "tx").poses[0].pose.orientation;
  // The turn is about x, so y and z are practically zero and the x and w products make up the dot
  // product. With half angles of 59.5° and 60.5° it is close to −1.
  EXPECT_LT(first.x * alone.x + first.w * alone.w, 0) << "the conversion alone flips the sign";
  EXPECT_GT(first.x * second.x + first.y * second.y + first.z * second.z + first.w * second.w, 0);
  // Negating all components keeps the rotation, so the continuous answer is the lone conversion
  // with its sign reversed.
  EXPECT_NEAR(second.x, -alone.x, 1e-6f);
  EXPECT_NEAR(second.w, -alone.w, 1e-6f);
}

TEST(EmfSolver, SpatialEntriesAreCheckedInOrder) {
  const auto entry = [](std::uint8_t id, float scale = 1) {
    core::schemas::EmfSpatialChannel ch;
    ch.rx_id = id;
    ch.runtime.rx_full_correction_matrix = {scale, 0, 0, 0, scale, 0, 0, 0, scale};
    ch.runtime.tx_full_correction_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return ch;
  };
  EmfSpatialCalibrationData cal{.model_id = 1, .channels = {}};
  cal.channels.push_back(entry(0, 2));
  cal.channels.push_back(entry(0, 3));  // duplicate: the first stays
  cal.channels.push_back(entry(3));     // = n
  auto nan = entry(1);
  // A single infinite phase rejects the entry although its matrices are valid.
  nan.runtime.fixed_phase[4] = std::numeric_limits<float>::infinity();
  cal.channels.push_back(nan);
  cal.channels.push_back(entry(2, 0));  // zero rx matrix
  // The rejected entry for rx_id 1 must not occupy its slot: this later one loads and is not
  // reported as a duplicate. With the first entry for rx_id 0 that makes the two loaded below.
  cal.channels.push_back(entry(1));
  EmfSolver s = emf_solver_new(unit_calibration(3));
  log::Capture cap;
  EXPECT_EQ(emf_solver_load_spatial(s, cal), 2u);
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF spatial calibration rx_id 0 duplicated; keeping the first"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF spatial calibration rx_id 3 out of range (channels=3); skipped"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF spatial calibration rx_id 1 has non-finite values; skipped"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "EMF spatial calibration rx_id 2 has a zero correction matrix; skipped"));
  ASSERT_TRUE(s.spatial[0]);
  // The scale 2 marks the first entry for rx_id 0; a 3 would mean that the duplicate had
  // overwritten it.
  EXPECT_EQ(s.spatial[0]->rx(0, 0), 2.0f);
  EXPECT_TRUE(s.spatial[1]);
  EXPECT_FALSE(s.spatial[2]);
}

// The simulator's frames, legacy and spatial, solve back to the coil poses they were made from once the
// handler's frame remap and mirror are applied.
TEST(EmfSolver, SimulatedFramesSolveBackToTheirCoilPoses) {
  const EmfCalibrationData cal = sim::emf_calibration(3);
  const auto spatial = sim::emf_spatial_calibration(sim::EmfSpatialModel::Model1, 3);
  for (const EmfSpatialCalibrationData* sp : {static_cast<const EmfSpatialCalibrationData*>(nullptr), &*spatial}) {
    for (bool right : {true, false}) {
      SCOPED_TRACE(std::string(sp ? "spatial " : "legacy ") + (right ? "right" : "left"));
      // One solver serves all 20 steps of a pass, so its frame-to-frame state is exercised by
      // moving coils too.
      EmfSolver s = emf_solver_new(cal);
      if (sp) {
        ASSERT_EQ(emf_solver_load_spatial(s, *sp), 5u);
      }
      for (int k = 0; k < 20; ++k) {
        std::array<sim::CoilPose, 5> coils;
        std::array<Eigen::Matrix3d, 5> rot;
        for (std::size_t f = 0; f < 5; ++f) {
          const double a = 0.3 * k + f, b = 0.7 * k - f;
          const Eigen::Vector3d dir(std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b));
          // dir has unit length by construction, so the factor is the range itself: from 60 mm at
          // k = 0, f = 0 to 60 + 7 × 23 = 221 mm at k = 19, f = 4.
          Eigen::Map<Eigen::Vector3d>(coils[f].position_mm.data()) = (60.0 + 7.0 * (k + f)) * dir;
          rot[f] = Eigen::AngleAxisd(0.2 * k + f, Eigen::Vector3d(1, 2, 3 - f).normalized()).toRotationMatrix();
          // The coil's rotation is stored row by row, while Eigen defaults to columns; without the
          // RowMajor map the transposed, inverse rotation would be written.
          Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(coils[f].rotation.data()) = rot[f];
        }
        EmfRawData frame;
        frame.data = sim::emf_raw_frame(cal, sp, coils, right, 3, static_cast<std::uint32_t>(k));
        auto out = emf_solve(s, frame, "tx");
        ASSERT_EQ(out.poses.size(), 5u);
        for (std::size_t f = 0; f < 5; ++f) {
          // A copy, because the remap and the mirror work in place and out.poses is compared with
          // the noisy solve further down.
          auto pose = out.poses[f];
          glove::remap_to_model_frame(pose.pose);
          // The mirror applies to the right hand only and follows the remap, since it works on the
          // remapped pose.
          if (right) glove::mirror_right_hand(pose.pose);
          const Eigen::Vector3d got = position_of(pose).cast<double>() * 1000;
          const Eigen::Vector3d want(coils[f].position_mm[0], coils[f].position_mm[1], coils[f].position_mm[2]);
          EXPECT_LT(std::min((got - want).norm(), (got + want).norm()), 1.0) << "mm; k " << k << " finger " << f;
          const auto& o = pose.pose.orientation;
          const Eigen::Matrix3d r = Eigen::Quaterniond(o.w, o.x, o.y, o.z).normalized().toRotationMatrix();
          EXPECT_LT(Eigen::AngleAxisd(r.transpose() * rot[f]).angle(), 0.02) << "rad; k " << k << " finger " << f;
          EXPECT_GT(pose.confidence, 0.95f);
        }
        // A receiver that lost its signal reads noise the host rates far below 0.85; the others are untouched.
        std::array<bool, 5> lost{};
        // The lost finger rotates with k, so over 20 steps each of the five is lost four times.
        lost[static_cast<std::size_t>(k) % 5] = true;
        // Apart from the lost flags the arguments are those of the frame above, which is why the
        // other fingers can be compared exactly. The solver has just solved the same coils, so its
        // references already agree with them.
        frame.data = sim::emf_raw_frame(cal, sp, coils, right, 3, static_cast<std::uint32_t>(k), lost);
        const auto noisy = emf_solve(s, frame, "tx");
        for (std::size_t f = 0; f < 5; ++f) {
          if (lost[f]) {
            EXPECT_LT(noisy.poses[f].confidence, 0.5f) << "k " << k;
            EXPECT_GT(noisy.poses[f].confidence, 0.0f) << "still a pose, only an untrusted one";
          } else {
            EXPECT_EQ(noisy.poses[f], out.poses[f]) << "k " << k << " finger " << f;
          }
        }
      }
    }
  }
}

TEST(EmfSolver, AnEmfDropoutNamesAFingerAndItsSeconds) {
  EXPECT_EQ(sim::parse_emf_finger("index"), 1u);
  EXPECT_EQ(sim::parse_emf_finger("4"), 4u);
  // Digits count from 0 for the thumb's place to 4, so "5" is the first one out of range.
  EXPECT_FALSE(sim::parse_emf_finger("5"));
  const auto d = sim::parse_emf_dropout("ring:1.5");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->finger, 3u);
  EXPECT_DOUBLE_EQ(d->seconds, 1.5);
  // The rejected forms are a missing colon, an empty number, a negative one, trailing characters,
  // an unknown finger and a value that is not a number.
  for (const char* bad : {"ring", "ring:", "ring:-1", "ring:1s", "wrist:1", "ring:nan"}) {
    EXPECT_FALSE(sim::parse_emf_dropout(bad)) << bad;
  }
}

}  // namespace
}  // namespace emf_solver_test
}  // namespace zarn::sdk::algorithms
