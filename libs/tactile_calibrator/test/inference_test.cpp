// Per-frame inference on fixture networks whose outputs are known constants.
#include "zarn/tactile_calibrator/inference.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace inference_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// A normal step divides the position change by the time change: joint 0 moves 10 rad in 0.1 s,
// giving 100, cut to 50 when a limit is set. A step of 1e-6 s or less, a negative one or a NaN one
// divides by 1 instead, so joint 0 yields 10. Joint 2 is NaN now, and NaN has to survive both the
// division and the clamp.
TEST(Velocity, Table) {
  const std::vector<double> prev = {0.0, 1.0, 2.0}, now = {10.0, 1.5, NAN};
  const struct {
    const char* what;
    std::optional<double> prev_time;
    double time;
    std::optional<double> limit;
    std::vector<double> expected;
  } cases[] = {
      {"no history", std::nullopt, 5.0, 50.0, {0, 0, 0}},
      {"10 rad in 0.1 s, clamped", 1.0, 1.1, 50.0, {50, 5, NAN}},
      {"unclamped", 1.0, 1.1, std::nullopt, {100, 5, NAN}},
      {"same time: divisor 1", 1.0, 1.0, 50.0, {10, 0.5, NAN}},
      {"1e-6 apart: divisor 1", 1.0, 1.0 + 1e-6, 50.0, {10, 0.5, NAN}},
      {"time going back", 2.0, 1.0, 50.0, {10, 0.5, NAN}},
      {"NaN time", 1.0, NAN, 50.0, {10, 0.5, NAN}},
  };
  for (const auto& c : cases) {
    // The -7 filler is no expected result, so an element that compute_velocity left unwritten
    // would fail, above all in the row without history, where zeros have to be stored.
    std::vector<double> out(3, -7.0);
    std::optional<PreviousPositions> previous;
    if (c.prev_time) previous = PreviousPositions{prev, *c.prev_time};
    compute_velocity(now, previous, c.limit, c.time, out);
    for (std::size_t j = 0; j < 3; ++j) {
      if (std::isnan(c.expected[j])) {
        EXPECT_TRUE(c.prev_time ? std::isnan(out[j]) : out[j] == 0.0) << c.what << " " << j;
      } else {
        EXPECT_NEAR(out[j], c.expected[j], 1e-6) << c.what << " " << j;
      }
    }
  }
}

// Positions fill outputs 0 to 19 and velocities 20 to 39, each as (value - mean) / spread. Output
// 20 is (0.25 - 0.5) / 0.5 = -0.5. Output 3 has a NaN spread, so 1 / 0.001 = 1000 is clamped to 5,
// while a NaN position stays NaN.
TEST(Features, NormaliseClampAndSpreadFloor) {
  std::vector<double> pos(20, 0.0), vel(20, 0.0), mean(40, 0.0), sd(40, 1.0);
  pos[0] = 2.0;
  sd[0] = 0.0;  // floor 0.001: 2000, clamped to 5
  pos[1] = -0.5;
  pos[2] = NAN;
  pos[3] = 1.0;
  sd[3] = NAN;  // a NaN spread counts as 0.001
  vel[0] = 0.25;
  mean[20] = 0.5;
  sd[20] = 0.5;
  std::vector<float> out(40);
  normalise_state(pos, vel, mean, sd, out);
  EXPECT_EQ(out[0], 5.0F);
  EXPECT_EQ(out[1], -0.5F);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], 5.0F);
  EXPECT_EQ(out[20], -0.5F);
}

// A model with every taxel in use, a bias per taxel and a network of constant outputs.
ContactModel fixture_model(float mu, float raw, float bias = 0.1F) {
  ContactModel model = untrained_contact_model();
  // The untrained model has a mask of zeros, which would hold the residuals at 0, so the mask is
  // set to ones before a test can see the arithmetic.
  model.npz.valid_mask.assign(kTactilePixels, 1);
  model.npz.bias_offset.assign(kTactilePixels, bias);
  model.network = std::make_shared<const BaselineMlpFast>(constant_network(mu, raw));
  return model;
}

// Softplus plus the 0.1 minimum spread, in the form that keeps exp from overflowing when raw is
// large. For raw = 0 it gives ln 2 + 0.1, about 0.793; for raw = 0.5, about 1.074.
float sigma_of(float raw) { return std::log(1.0F + std::exp(-std::abs(raw))) + std::max(raw, 0.0F) + 0.1F; }

// The fixture network's outputs are constant, so these angles only have to be valid in number and
// value; they don't move the expected results.
const std::vector<double> kJoints(20, 0.1);

// The residual is pressure minus baseline, then minus the bias; z is that over sigma, with
// negative results shown as 0. The plain row gives 0.5 - 0.3 - 0.1 = 0.1 and z of about 0.093.
// Non-finite pressure counts as an excess of 0 before the bias is taken off, hence -0.1. Negative
// pressure yields the marker -1 in both outputs, even for a taxel not in use, so that check
// outranks the mask.
TEST(Residual, FirstFrameTable) {
  const float raw = 0.5F, sigma = sigma_of(raw);
  const struct {
    const char* what;
    float mu;
    float pressure;
    bool in_use;
    float residual, z;
  } cases[] = {
      {"plain", 0.3F, 0.5F, true, (0.5F - 0.3F) - 0.1F, ((0.5F - 0.3F) - 0.1F) / sigma},
      {"baseline clamped to 2", 3.0F, 0.2F, true, -1.8F - 0.1F, 0.0F},
      {"excess clamped to 2", -2.0F, 5.0F, true, 2.0F - 0.1F, (2.0F - 0.1F) / sigma},
      {"negative pressure", 0.3F, -0.5F, true, -1.0F, -1.0F},
      {"NaN pressure", 0.3F, NAN, true, -0.1F, 0.0F},
      {"infinite pressure", 0.3F, INFINITY, true, -0.1F, 0.0F},
      {"negative zero", 0.0F, -0.0F, true, -0.1F, 0.0F},
      {"NaN baseline counts as 0", NAN, 0.5F, true, 0.5F - 0.1F, (0.5F - 0.1F) / sigma},
      {"taxel not in use", 0.3F, 0.9F, false, 0.0F, 0.0F},
      {"taxel not in use, negative pressure", 0.3F, -0.9F, false, -1.0F, -1.0F},
  };
  for (const auto& c : cases) {
    ContactModel model = fixture_model(c.mu, raw);
    if (!c.in_use) model.npz.valid_mask[5] = 0;
    // A new state for each row makes its frame the first one, where z comes from the unsmoothed
    // residual and no earlier row can leak in.
    ResidualState state = new_residual_state(std::move(model));
    std::vector<float> pressure(744, 1.0F);
    pressure[5] = c.pressure;
    auto out = tactile_residual_infer(state, pressure, kJoints, 1'000'000);
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_FLOAT_EQ(out->residual[5], c.residual) << c.what;
    EXPECT_FLOAT_EQ(out->z[5], c.z) << c.what;
  }
}

// The baseline of 3 is limited to 2 and the bias is 0, so 0.2 - 2 = -1.8 comes out. The negative
// residual is kept here, whereas z would show 0.
TEST(Residual, CorrectedPressureWorkedValue) {
  ResidualState state = new_residual_state(fixture_model(3.0F, 0.0F, 0.0F));
  std::vector<float> pressure(744, 0.2F);
  auto out = tactile_residual_infer(state, pressure, kJoints, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->residual[0], 0.2F - 2.0F);
  EXPECT_NEAR(out->residual[0], -1.8F, 1e-6F);
}

// The first residual, 0.75, seeds the average. The second is 0.25, so the average becomes 0.25 *
// 0.4 + 0.75 * 0.6 = 0.55 and z is 0.55 / 0.793, about 0.69. Only z uses the average; the returned
// residual stays at the frame's own 0.25.
TEST(Residual, SmoothingAcrossFrames) {
  ResidualState state = new_residual_state(fixture_model(0.0F, 0.0F, 0.25F));
  const float sigma = sigma_of(0.0F);
  std::vector<float> pressure(744, 1.0F);
  ASSERT_TRUE(tactile_residual_infer(state, pressure, kJoints, 0).has_value());
  EXPECT_EQ((*state.ema)[0], 1.0F - 0.25F);

  pressure.assign(744, 0.5F);
  auto out = tactile_residual_infer(state, pressure, kJoints, 10'000);
  ASSERT_TRUE(out.has_value());
  const float ema = (0.5F - 0.25F) * 0.4F + (1.0F - 0.25F) * 0.6F;
  EXPECT_EQ((*state.ema)[0], ema);
  EXPECT_EQ(out->z[0], ema / sigma);
  EXPECT_EQ(out->residual[0], 0.5F - 0.25F);
}

// A NaN raw output makes sigma NaN, which is replaced by 1e-6 before dividing: 0.001 / 1e-6 =
// 1000. The large z also shows that no upper clamp is applied to it.
TEST(Residual, NaNSpreadCountsAsTheFloor) {
  ResidualState state = new_residual_state(fixture_model(0.0F, NAN, 0.0F));
  std::vector<float> pressure(744, 0.001F);
  auto out = tactile_residual_infer(state, pressure, kJoints, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_FLOAT_EQ(out->z[0], 0.001F / 0.000001F);
}

TEST(Residual, BadFramesResetTheHistory) {
  ResidualState state = new_residual_state(fixture_model(0.0F, 0.0F, 0.0F));
  std::vector<float> pressure(744, 1.0F);
  std::vector<double> joints(20, 0.0);
  ASSERT_TRUE(tactile_residual_infer(state, pressure, joints, 0).has_value());
  // Timestamps are in microseconds, so 10 rad over 100'000 is 10 / 0.1 s = 100 rad/s.
  joints[0] = 10.0;
  ASSERT_TRUE(tactile_residual_infer(state, pressure, joints, 100'000).has_value());
  EXPECT_EQ(state.velocity[0], 50.0);  // 100 rad/s clamped

  // One taxel too few refuses the frame, and the refusal also drops the average and the previous
  // positions, so nothing is smoothed or differentiated across the gap.
  EXPECT_FALSE(tactile_residual_infer(state, std::vector<float>(743, 1.0F), joints, 200'000).has_value());
  EXPECT_FALSE(state.ema.has_value());
  EXPECT_FALSE(state.previous.has_value());

  // The next good frame is a first frame again: zero velocity, ema seeded without smoothing.
  pressure.assign(744, 0.5F);
  ASSERT_TRUE(tactile_residual_infer(state, pressure, joints, 300'000).has_value());
  EXPECT_EQ(state.velocity[0], 0.0);
  // Had the old average of 1.0 survived, smoothing would give 0.5 * 0.4 + 1.0 * 0.6 = 0.8 instead
  // of 0.5.
  EXPECT_EQ((*state.ema)[0], 0.5F);

  // Missing joints and a wrong joint count are refused like a wrong pressure length.
  EXPECT_FALSE(tactile_residual_infer(state, pressure, std::nullopt, 400'000).has_value());
  EXPECT_FALSE(state.previous.has_value());
  EXPECT_FALSE(tactile_residual_infer(state, pressure, std::vector<double>(19, 0.0), 500'000).has_value());
}

// With no time between the frames the divisor is 1, so the velocity equals the 0.75 rad change
// rather than infinity.
TEST(Residual, SameTimestampGivesThePlainDifference) {
  ResidualState state = new_residual_state(fixture_model(0.0F, 0.0F));
  std::vector<float> pressure(744, 0.0F);
  std::vector<double> joints(20, 0.0);
  ASSERT_TRUE(tactile_residual_infer(state, pressure, joints, 5'000).has_value());
  joints[2] = 0.75;
  ASSERT_TRUE(tactile_residual_infer(state, pressure, joints, 5'000).has_value());
  EXPECT_EQ(state.velocity[2], 0.75);
}

// The neutral output keeps the -1 marker for negative pressure and gives 0 elsewhere, NaN
// included, with identical residual and z.
TEST(Residual, NeutralOutput) {
  std::vector<float> pressure(744, 0.3F);
  pressure[1] = -0.1F;
  pressure[2] = NAN;
  const auto out = neutral_residual_output(pressure);
  EXPECT_EQ(out.residual, out.z);
  EXPECT_EQ(out.residual[0], 0.0F);
  EXPECT_EQ(out.residual[1], -1.0F);
  EXPECT_EQ(out.residual[2], 0.0F);
}

// z values that exceed a threshold of 1.0 exactly in the given cells.
std::vector<float> z_with(std::initializer_list<std::size_t> active) {
  // The background of 0.5 lies below the threshold but is not negative, so these cells are
  // inactive rather than invalid.
  std::vector<float> z(744, 0.5F);
  for (auto m : active) z[m] = 3.0F;
  return z;
}

// Untrained thresholds are infinite and could not be crossed, so a finite one replaces them before
// the state is built.
TactileBinaryState binary_state(float threshold = 1.0F, float scale = 1.0F, float sensitivity = 1.0F) {
  ContactNpz npz = untrained_contact_npz();
  npz.z_threshold.assign(744, threshold);
  npz.thr_scale_user = scale;
  return new_tactile_binary_state(npz, sensitivity);
}

// Row-major index into the grid of 24 rows by 31 columns; the last cell is 23 * 31 + 30 = 743.
std::size_t cell(std::size_t r, std::size_t c) { return r * 31 + c; }

// An active cell counts the active cells in its 3x3 window, itself included, with the window cut
// off at the grid's border. The rows show 4 of 9 passing inside, 3 of 6 at an edge and 2 of 4 in a
// corner, while 3 of 9 and 2 of 6 fail. Contact also needs the vote to pass in two frames running,
// so the first frame reports none.
TEST(Binary, SpatialVoteAndPersistence) {
  const struct {
    const char* what;
    std::vector<float> z;
    std::vector<std::size_t> contact_on_second_frame;
  } cases[] = {
      {"isolated inside", z_with({cell(10, 10)}), {}},
      {"2x2 in a corner", z_with({cell(0, 0), cell(0, 1), cell(1, 0), cell(1, 1)}),
       {cell(0, 0), cell(0, 1), cell(1, 0), cell(1, 1)}},
      {"2x2 inside: 4 of 9 each", z_with({cell(5, 5), cell(5, 6), cell(6, 5), cell(6, 6)}),
       {cell(5, 5), cell(5, 6), cell(6, 5), cell(6, 6)}},
      {"pair on an edge: 2 of 6 is short of 3", z_with({cell(0, 10), cell(0, 11)}), {}},
      {"three at an edge: the inner one has 3 of 9", z_with({cell(0, 10), cell(0, 11), cell(1, 10)}), {cell(0, 10), cell(0, 11)}},
      {"pair at a corner: 2 of 4 there, 2 of 6 beside it", z_with({cell(23, 30), cell(23, 29)}), {cell(23, 30)}},
  };
  for (const auto& c : cases) {
    TactileBinaryState state = binary_state();
    const auto first = tactile_binary_infer(state, c.z);
    EXPECT_EQ(std::count(first.begin(), first.end(), 1.0F), 0) << c.what;
    const auto second = tactile_binary_infer(state, c.z);
    std::vector<std::size_t> on;
    for (std::size_t m = 0; m < 744; ++m) {
      if (second[m] == 1.0F) on.push_back(m);
    }
    auto expected = c.contact_on_second_frame;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(on, expected) << c.what;
  }
}

// The empty frame sets the count back to zero, so the third frame counts as one again and only the
// fourth reaches two.
TEST(Binary, DroppedFrameLosesTheCount) {
  TactileBinaryState state = binary_state();
  const auto block = z_with({cell(0, 0), cell(0, 1), cell(1, 0), cell(1, 1)});
  tactile_binary_infer(state, block);
  tactile_binary_infer(state, z_with({}));
  EXPECT_EQ(tactile_binary_infer(state, block)[0], 0.0F);
  EXPECT_EQ(tactile_binary_infer(state, block)[0], 1.0F);
}

TEST(Binary, ThresholdScaleAndSensitivity) {
  const auto block = [](float value) {
    std::vector<float> z(744, 0.0F);
    for (auto m : {cell(0, 0), cell(0, 1), cell(1, 0), cell(1, 1)}) z[m] = value;
    return z;
  };
  const struct {
    float scale, sensitivity, z;
    bool contact;
  } cases[] = {
      {1.0F, 1.0F, 2.5F, false},  // threshold 4
      {1.0F, 2.0F, 2.5F, true},   // half of it
      {1.0F, 2.0F, 2.0F, false},  // strictly above
      {0.5F, 1.0F, 2.5F, true},
      {1.0F, 0.0F, 2.5F, false},  // sensitivity 0 acts as 0.001
  };
  for (const auto& c : cases) {
    TactileBinaryState state = binary_state(4.0F, c.scale, c.sensitivity);
    tactile_binary_infer(state, block(c.z));
    EXPECT_EQ(tactile_binary_infer(state, block(c.z))[0] == 1.0F, c.contact) << c.scale << " " << c.sensitivity << " " << c.z;
  }
}

TEST(Binary, NegativeZIsInvalidWhateverItsNeighbours) {
  TactileBinaryState state = binary_state();
  auto z = z_with({cell(5, 5), cell(5, 6), cell(6, 5), cell(6, 6), cell(4, 5)});
  // Overwrites the active value z_with stored here. The invalid cell reports -1 rather than 0, and
  // its neighbour (5, 5) still has the four active cells of the block in its window.
  z[cell(4, 5)] = -1.0F;
  tactile_binary_infer(state, z);
  const auto out = tactile_binary_infer(state, z);
  EXPECT_EQ(out[cell(4, 5)], -1.0F);
  EXPECT_EQ(out[cell(5, 5)], 1.0F);
}

// The whole grid is active-looking for two frames, so neither vote nor persistence can hold
// contact back; dividing infinity by a sensitivity of 3 leaves it infinite, and 1e30 stays below
// it.
TEST(Binary, InfiniteThresholdsNeverReportContact) {
  ContactNpz npz = untrained_contact_npz();
  TactileBinaryState state = new_tactile_binary_state(npz, 3.0F);
  const std::vector<float> z(744, 1e30F);
  tactile_binary_infer(state, z);
  const auto out = tactile_binary_infer(state, z);
  EXPECT_EQ(std::count(out.begin(), out.end(), 1.0F), 0);
}

}  // namespace
}  // namespace inference_test
}  // namespace zarn::tactile_calibrator
