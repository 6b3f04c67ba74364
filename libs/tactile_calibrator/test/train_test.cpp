// Training from tactile bags: its argument and data rules, the stages, saving, and a whole run
// whose model loads through the loader.
#include "zarn/tactile_calibrator/train.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "fit.hpp"
#include "fixtures.hpp"
#include "save.hpp"
#include "zarn/tactile_calibrator/inference.hpp"

namespace zarn::tactile_calibrator {
namespace train_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// The tests pass this into a training run to see it from outside: the callbacks made by config()
// collect log texts and epoch events and count the cancel polls, and the tests compare these with
// the returned result and the files on disk. Both callbacks hold a pointer to this object, so it
// has to outlive the run and stay at its address. Nothing is reset between configs, so a second
// run with the same recorder adds to the first one's logs and counts.
struct Recorder {
  std::vector<std::string> logs;
  std::vector<TrainEpoch> epochs;
  int cancel_polls = 0;
  // The count goes up before it is compared, so polls number from 1 and -1 matches none of them:
  // by default a run is not cancelled.
  int cancel_at = -1;  // answer true on this poll (1-based)

  TrainConfig config(std::uint32_t max_epoch) {
    TrainConfig c;
    c.max_epoch = max_epoch;
    c.progress = [this](const TrainEvent& e) {
      if (const auto* log = std::get_if<TrainLog>(&e)) logs.push_back(log->text);
      if (const auto* epoch = std::get_if<TrainEpoch>(&e)) epochs.push_back(*epoch);
    };
    // Equality gives true on that one poll; a later poll would get false again, so the run has to
    // act on the first true answer.
    c.cancel = [this] { return ++cancel_polls == cancel_at; };
    return c;
  }
};

// Rebuilds the closing log line from the returned result, so a test fails when the log and the
// result disagree, or when the wording or number of decimals changes.
std::string fmt_saved_line(const TrainOutput& o) {
  char line[200];
  std::snprintf(line, sizeof line, "saved (alive %llu/744 taxels, dead %.1f%%, epochs %u, best_val %.4f)",
                static_cast<unsigned long long>(o.alive_taxels), o.dead_pct, o.epochs, o.best_val);
  return line;
}

TEST(Training, ArgumentAndDataChecks) {
  TempDir root;
  const auto out = root / "trained_model";
  std::vector<TactileBag> none;
  Recorder r;
  // Both arguments are bad here, no bags and zero epochs; the expected text pins that the bags are
  // looked at first.
  EXPECT_EQ(train_contact_model(none, out, "SN", r.config(0)).error().display(), "training failed: no bags provided");
  const std::vector<TactileBag> one = {synthetic_bag(120)};
  EXPECT_EQ(train_contact_model(one, out, "SN", r.config(0)).error().display(), "training failed: max_epoch must be >= 1");

  std::vector<TactileBag> broken = {synthetic_bag(120), synthetic_bag(10)};
  // Ten frames keep nine timestamps. The message counts bags from 0, so the second bag is "bag 1".
  broken[1].t.pop_back();
  EXPECT_EQ(train_contact_model(broken, out, "SN", r.config(1)).error().display(),
            "training failed: bag 1 fails the training contract: invalid calibration bag: t len 9 != frames 10");

  // 60 + 39 = 99, one short of the minimum, which applies to the sum over the bags and not to each
  // bag.
  const std::vector<TactileBag> few = {synthetic_bag(60), synthetic_bag(39)};
  EXPECT_EQ(train_contact_model(few, out, "SN", r.config(1)).error().display(),
            "training failed: only 99 frames after filtering \u2014 need \u2265100");
  EXPECT_FALSE(fs::exists(out));  // nothing is written before saving
}

TEST(Training, SplitSizes) {
  // A tenth of the frames goes to validation, rounded to the nearest count: 104 gives 10.4 and so
  // 10, while 105 gives 10.5 and goes up to 11.
  for (auto [frames, validation] : {std::pair{100U, 10}, {104U, 10}, {105U, 11}}) {
    TempDir root;
    Recorder r;
    r.cancel_at = 1;  // stop at the first epoch, after the split is made
    const std::vector<TactileBag> bags = {synthetic_bag(frames)};
    auto result = train_contact_model(bags, root / "m", "SN", r.config(5));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::TrainingCancelled);
    const std::vector<std::string> expected = {"bags discovered: 1", "loaded T=" + std::to_string(frames) + "  bags=1",
                                               "split tr=" + std::to_string(frames - validation) + " va=" + std::to_string(validation),
                                               "fit start max_epoch=5"};
    EXPECT_EQ(r.logs, expected);
    EXPECT_FALSE(fs::exists(root / "m"));
  }
}

TEST(TrainingStages, FramesUseTheInferenceVelocityRule) {
  std::vector<TactileBag> bags = {synthetic_bag(3, 1), synthetic_bag(3, 2)};
  // The last two times are 1e-7 s apart, so dividing by the gap would blow up any small movement
  // of a joint.
  bags[0].t = {0.0, 0.1, 0.1 + 1e-7};
  bags[0].qpos[20] = bags[0].qpos[0] + 10.0;  // 100 rad/s: clamped to 50
  // Frame 1, taxel 5: the pressure is stored flat, 744 values a frame.
  bags[0].pressure[744 + 5] = NAN;
  const auto frames = detail::assemble_frames(bags);
  ASSERT_EQ(frames.count, 6U);
  // A state row is 40 wide: 20 joint positions, then their 20 velocities.
  auto velocity = [&](std::size_t row, std::size_t j) { return frames.state[row * 40 + 20 + j]; };
  for (std::size_t j = 0; j < 20; ++j) {
    EXPECT_EQ(velocity(0, j), 0.0);
    // Row 3 follows the three rows of the first bag; a difference taken across that border would
    // mix two unrelated recordings.
    EXPECT_EQ(velocity(3, j), 0.0) << "the first frame of the second bag";
    EXPECT_DOUBLE_EQ(velocity(2, j), bags[0].qpos[40 + j] - bags[0].qpos[20 + j]) << "closer than 1e-6: plain difference";
  }
  EXPECT_EQ(velocity(1, 0), 50.0);
  // The clamp limits the velocity alone; the position of the jump is kept as recorded.
  EXPECT_EQ(frames.state[40], bags[0].qpos[20]);
  // A non-finite reading becomes 0 with mask 0, and its neighbour, taxel 6, keeps mask 1: masking
  // is per taxel, not per frame.
  EXPECT_EQ(frames.y(1, 5), 0.0F);
  EXPECT_EQ(frames.m(1, 5), 0.0F);
  EXPECT_EQ(frames.m(1, 6), 1.0F);
}

TEST(TrainingStages, StatisticsAndNormalisation) {
  std::vector<TactileBag> bags = {synthetic_bag(50)};
  for (std::size_t f = 0; f < 50; ++f) bags[0].qpos[f * 20 + 4] = 0.25;  // a joint that never moves
  const auto frames = detail::assemble_frames(bags);
  const auto norm = detail::state_statistics(frames);
  // Feature 4 is the joint's position and 24 its velocity. Neither varies, so both get the floor
  // of 0.001, which keeps the later division away from zero.
  EXPECT_EQ(norm.std[4], 0.001);
  EXPECT_EQ(norm.std[24], 0.001);
  EXPECT_NEAR(norm.mean[4], 0.25, 1e-7);
  const auto x = detail::normalised_states(frames, norm);
  // A mean off by 1e-7 divided by 0.001 gives 1e-4, well inside the tolerance.
  EXPECT_NEAR(x(7, 4), 0.0F, 1e-3F);  // the float rounding of 0.25 is below the floor's resolution
  // Other features are standardised: mean 0, standard deviation 1 (within the clamp).
  EXPECT_NEAR(x.col(0).mean(), 0.0F, 1e-4F);
  EXPECT_NEAR(std::sqrt(x.col(0).array().square().mean()), 1.0F, 1e-3F);
  EXPECT_TRUE((x.array().abs() <= 5.0F).all());
}

TEST(TrainingStages, EarlyStopping) {
  detail::BestTracker t;
  int stopped_at = 0;
  const float losses[] = {3.0F, 2.0F, 1.0F};
  for (int epoch = 1; epoch <= 60 && stopped_at == 0; ++epoch) {
    // From epoch 4 on the loss is lower than the best by less than 1e-7, which must not count as
    // an improvement. The patience of 20 is then used up over epochs 4 to 23.
    t.update(epoch <= 3 ? losses[epoch - 1] : 1.0F - 5e-8F);
    if (t.exhausted()) stopped_at = epoch;
  }
  EXPECT_EQ(stopped_at, 23);
  detail::BestTracker nan;
  // A NaN loss costs one step of patience, 20 to 19, and does not become the best.
  EXPECT_FALSE(nan.update(NAN));
  EXPECT_FALSE(nan.improved_ever);
  EXPECT_EQ(nan.patience, 19);
}

TEST(TrainingStages, ThresholdPercentileAndFloor) {
  std::vector<float> ramp(100);
  // Filled in descending order, so the result cannot depend on sorted input.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[99 - i] = static_cast<float>(i);
  // The 99th percentile of 0 to 99 lies at 0.99 * 99 = 98.01, interpolated between two samples;
  // the margin of 0.5 comes on top.
  EXPECT_NEAR(detail::threshold_from(ramp), 98.01F + 0.5F, 1e-4F);
  std::vector<float> low(500, 0.3F);
  // 0.3 + 0.5 = 0.8 is under the floor, so 2.0 is returned.
  EXPECT_EQ(detail::threshold_from(low), 2.0F);
  std::vector<float> single = {7.0F};
  EXPECT_EQ(detail::threshold_from(single), 7.5F);
}

TEST(TrainingStages, ValidMask) {
  detail::RowMatrix<float> y(3, 4), m(3, 4);
  y << 0.0F, 0.0F, 0.5F, 0.5F,  //
      0.2F, 0.2F, 0.505F, 0.5F, //
      0.4F, 0.4F, 0.509F, 0.5F;
  m.setOnes();
  m(1, 1) = 0.0F;
  // Column 0 varies and is valid. Column 1 varies too, but one masked frame rules it out. Column 2
  // spans just 0.009, too little, and column 3 is flat.
  EXPECT_EQ(detail::valid_mask(y, m), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST(Training, WholeRunSavesALoadableModel) {
  TempDir root;
  const auto out = root / "run_1" / "trained_model";
  const std::vector<TactileBag> bags = {synthetic_bag(400, 1), synthetic_bag(300, 2)};
  Recorder r;
  auto result = train_contact_model(bags, out, "ZG1-7", r.config(12));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  ASSERT_EQ(r.epochs.size(), result->epochs);
  // Twelve epochs cannot use up a patience of 20, so early stopping plays no part here.
  EXPECT_EQ(result->epochs, 12U);
  EXPECT_LT(r.epochs.back().train_loss, r.epochs.front().train_loss);
  EXPECT_LT(r.epochs.back().best_val, r.epochs.front().val_loss);
  EXPECT_EQ(r.epochs.front().lr, 1e-3);
  // The first finite loss is an improvement, which leaves the patience full.
  EXPECT_EQ(r.epochs.front().patience_left, 20);
  EXPECT_EQ(result->best_val, r.epochs.back().best_val);

  EXPECT_EQ(result->weights_path, out / "contact.safetensors");
  EXPECT_EQ(result->npz_path, out / "contact.npz");
  EXPECT_EQ(result->alive_taxels, 743U);  // taxel 3 is flat
  EXPECT_FLOAT_EQ(result->dead_pct, 100.0F / 744.0F);
  EXPECT_EQ(r.logs.back(), fmt_saved_line(*result));

  auto model = load_trained_contact_model(out.string());
  ASSERT_TRUE(model.has_value() && model->has_value()) << model.error().display();
  const auto& npz = (*model)->npz;
  EXPECT_EQ(npz.valid_mask[3], 0);
  EXPECT_TRUE(std::all_of(npz.z_threshold.begin(), npz.z_threshold.end(), [](float v) { return v >= 2.0F; }));
  EXPECT_EQ(npz.thr_scale_user, 1.0F);
  EXPECT_EQ(read_contact_info(out).value()->provenance.device_sn, "ZG1-7");
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find("staging"), std::string::npos) << entry.path();
  }

  // The live form on the training data: the model explains the no-contact pressure, so the
  // normalised excess stays low and almost no taxel reports contact.
  ResidualState residual = new_residual_state(**model);
  TactileBinaryState binary = new_tactile_binary_state(npz, 1.0F);
  std::size_t contacts = 0;
  for (std::size_t f = 0; f < 400; ++f) {
    auto out_frame = tactile_residual_infer(residual, {bags[0].pressure.data() + f * 744, 744},
                                            std::span(bags[0].qpos.data() + f * 20, 20),
                                            static_cast<std::uint64_t>(std::llround(bags[0].t[f] * 1e6)));
    ASSERT_TRUE(out_frame.has_value());
    const auto flags = tactile_binary_infer(binary, out_frame->z);
    contacts += static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 1.0F));
  }
  // The bound is 1% of the flags: 2976 of 297600.
  EXPECT_LT(contacts, 400U * 744U / 100U);
}

TEST(Training, RunsAreReproducible) {
  const std::vector<TactileBag> bags = {synthetic_bag(150, 3)};
  TempDir a, b;
  Recorder r;
  ASSERT_TRUE(train_contact_model(bags, a.path(), "SN", r.config(2)).has_value());
  ASSERT_TRUE(train_contact_model(bags, b.path(), "SN", r.config(2)).has_value());
  // Equal bytes mean that neither the output directory nor the time of the run may find its way
  // into a saved file.
  EXPECT_EQ(read_file(a / "contact.safetensors"), read_file(b / "contact.safetensors"));
  EXPECT_EQ(read_file(a / "contact.npz"), read_file(b / "contact.npz"));
}

TEST(Training, LogLinesInOrder) {
  TempDir root;
  Recorder r;
  const std::vector<TactileBag> bags = {synthetic_bag(120)};
  auto result = train_contact_model(bags, root.path(), "SN", r.config(1));
  ASSERT_TRUE(result.has_value());
  const std::vector<std::string> expected = {
      "bags discovered: 1", "loaded T=120  bags=1", "split tr=108 va=12", "fit start max_epoch=1", "fit done",
      "computing z_threshold", "computing valid_mask", "computing bias_offset", "saving to " + root.path().string(),
      fmt_saved_line(*result)};
  EXPECT_EQ(r.logs, expected);
  EXPECT_EQ(r.epochs.size(), 1U);
  EXPECT_EQ(r.cancel_polls, 3);  // the epoch, after the loop, during saving
}

TEST(Training, NoFiniteValidationLossSavesNothing) {
  TempDir root;
  std::vector<TactileBag> bags = {synthetic_bag(120)};
  for (auto& p : bags[0].pressure) p = 3e38F;  // finite, but the loss overflows
  Recorder r;
  auto result = train_contact_model(bags, root / "m", "SN", r.config(2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Train);
  // Both epochs run before the failure is reported, and it comes ahead of saving, so the directory
  // is not created.
  EXPECT_TRUE(result.error().message.starts_with("validation loss never became finite in 2 epoch(s)")) << result.error().message;
  EXPECT_FALSE(fs::exists(root / "m"));
}

TEST(Training, CancelWhileSavingLeavesTheActiveModel) {
  TempDir dir;
  ASSERT_TRUE(publish_contact_model(dir.path(), contact_weights(), contact_npz(), {}).has_value());
  const Bytes before = read_file(dir / "contact.npz");
  Recorder r;
  // With one epoch the third poll falls inside saving, after the fit and the statistics are done.
  r.cancel_at = 3;
  const std::vector<TactileBag> bags = {synthetic_bag(120)};
  auto result = train_contact_model(bags, dir.path(), "SN", r.config(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "training cancelled");
  EXPECT_EQ(read_file(dir / "contact.npz"), before);
  // A leftover staging entry would raise this count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
  EXPECT_TRUE(load_trained_contact_model(dir.path().string()).has_value());
}

}  // namespace
}  // namespace train_test
}  // namespace zarn::tactile_calibrator
