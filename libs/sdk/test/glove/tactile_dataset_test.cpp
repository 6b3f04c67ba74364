// The dataset check and the training input on bag directories of the test's own.
#include "devices/zarn_glove/tactile_dataset.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "devices/zarn_glove/tactile_bag.hpp"
#include "glove/tactile_bag_support.hpp"
#include "log/support.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::glove {
namespace tactile_dataset_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using test::synthetic_bag;

// HOME points into a temporary directory while a test runs, so the paths the SDK derives for user
// "u" and device ZG1 start out without any bags.
class TactileDataset : public ::testing::Test {
 protected:
  // Only names the path: the directory appears once a test creates it or writes a bag through
  // add().
  fs::path dir() const { return *tactile_calibration_data_dir("u", "ZG1"); }
  void add(const std::string& name, const tc::TactileBag& bag) { ASSERT_TRUE(write_tactile_bag(bag, dir() / name)); }
  // On failure the test is marked failed and an empty report comes back, so the caller's later
  // checks still run.
  TactileDatasetReport check() {
    auto r = check_tactile_dataset("u", "ZG1", std::nullopt);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : TactileDatasetReport{};
  }

  // Declared before home_env_, whose initializer reads its path; destruction runs in reverse, so
  // HOME is restored before the directory object goes.
  sdk::log::test::TempDir home_;
  sdk::log::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

// The minimum counts paired samples over all bags together: 40 + 40 = 80 is short of 100, and a
// third bag makes 120.
TEST_F(TactileDataset, TooFewSamplesAcrossTheBags) {
  add("step1_a.bag", synthetic_bag(40, "a"));
  add("step2_b.bag", synthetic_bag(40, "b"));
  auto two = check();
  EXPECT_EQ(two.errors, std::vector<std::string>{"only 80 paired samples across 2 bag(s) — training needs ≥100"});
  EXPECT_EQ(two.readable_bags, 2u);
  EXPECT_EQ(two.total_frames, 80u);
  EXPECT_TRUE(two.all_monotonic);
  EXPECT_TRUE(two.warnings.empty());

  add("step3_c.bag", synthetic_bag(40, "c"));
  // Would be reported as unreadable if it were taken for a bag; the three entries and the empty
  // error list below show that the .tmp suffix keeps it out.
  std::ofstream(dir() / "x.bag.tmp") << "half";
  auto three = check();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(three.errors.empty()) << three.errors.front();
  ASSERT_EQ(three.bags.size(), 3u);
  EXPECT_EQ(three.bags[2].pose, "c");
  EXPECT_TRUE(three.bags[2].readable && three.bags[2].joints_vary && !three.bags[2].flat);
}

// With no readable bag the report gives just the read error: no sample-count error is added, and
// all_flat stays false although no bag contradicts it.
TEST_F(TactileDataset, AnUnreadableBagAloneIsOneError) {
  fs::create_directories(dir());
  std::ofstream(dir() / "broken.bag") << "junk";
  auto r = check();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("broken.bag: unreadable/invalid bag: invalid calibration bag: ")) << r.errors[0];
  EXPECT_FALSE(r.all_flat);
  ASSERT_EQ(r.bags.size(), 1u);
  EXPECT_FALSE(r.bags[0].readable);
  EXPECT_EQ(r.readable_bags, 0u);
}

TEST_F(TactileDataset, FlatAndStaticBags) {
  auto dead = synthetic_bag(120, "dead");
  // NaN pressures count as no dynamic range, the same as a matrix of zeros.
  std::ranges::fill(dead.pressure, NAN);
  auto still = synthetic_bag(120, "still");
  std::ranges::fill(still.qpos, 0.3);
  add("dead.bag", dead);
  add("still.bag", still);
  auto r = check();
  EXPECT_TRUE(r.bags[0].flat);
  EXPECT_FALSE(r.bags[1].joints_vary);
  EXPECT_TRUE(r.any_static_joints);
  EXPECT_FALSE(r.all_flat);
  // One flat bag and one static bag give warnings only, since still.bag has live pressures and
  // dead.bag has moving joints.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_NE(std::ranges::find(r.warnings, "dead.bag: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)"),
            r.warnings.end());
  EXPECT_NE(std::ranges::find(r.warnings, "still.bag: joints did not vary (hand_joint_angles missing or static?)"),
            r.warnings.end());

  // The remaining 120 samples still meet the minimum, so flatness is the only error left.
  fs::remove(dir() / "still.bag");
  auto only_dead = check();
  EXPECT_TRUE(only_dead.all_flat);
  EXPECT_EQ(only_dead.errors,
            std::vector<std::string>{"every readable bag has an all-zero tactile matrix — check sensor/firmware/topic"});
}

// A missing directory and an empty one are told apart, and the empty one does not also report too
// few samples.
TEST_F(TactileDataset, MissingAndEmptyDirectories) {
  auto missing = check();
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_TRUE(missing.errors[0].starts_with("cannot read run directory " + dir().string() + ": ")) << missing.errors[0];
  fs::create_directories(dir());
  EXPECT_EQ(check().errors, std::vector<std::string>{"no .bag files found in " + dir().string()});
}

TEST_F(TactileDataset, TrainingStopsAtTheFirstUnreadableBag) {
  auto none = train_tactile_from_bags("u", "ZG1", std::nullopt, "ZG1", 1, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with("tactile train: list bags: ")) << none.error().text;
  fs::create_directories(dir());
  none = train_tactile_from_bags("u", "ZG1", std::nullopt, "ZG1", 1, {});
  EXPECT_EQ(none.error().text, "tactile train: no .bag files in " + dir().string());

  // The good bag sorts first, so the error must come from reading b.bag, and no model directory
  // may be left behind.
  add("a.bag", synthetic_bag(40));
  std::ofstream(dir() / "b.bag") << "junk";
  auto r = train_tactile_from_bags("u", "ZG1", std::nullopt, "ZG1", 1, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("tactile train: read " + (dir() / "b.bag").string() +
                                          ": invalid calibration bag: "))
      << r.error().text;
  EXPECT_FALSE(fs::exists(dir() / "trained_model"));
}

// A directory without a model is a valid answer with loaded false; a model file that cannot be
// read is an error.
TEST_F(TactileDataset, TheTrainedModelCheck) {
  auto missing = check_trained_model(home_.path() / "nothing");
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_FALSE(missing->loaded);
  fs::create_directories(home_.path() / "bad");
  std::ofstream(home_.path() / "bad" / "contact.safetensors") << "junk";
  auto bad = check_trained_model(home_.path() / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SdkError::Kind::Internal);
  EXPECT_TRUE(bad.error().text.starts_with("tactile calibration: ")) << bad.error().text;
}

}  // namespace
}  // namespace tactile_dataset_test
}  // namespace zarn::sdk::glove
