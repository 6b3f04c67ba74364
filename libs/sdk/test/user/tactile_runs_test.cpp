// Which tactile calibration run directories count as complete.
#include <gtest/gtest.h>

#include <fstream>

#include "log/support.hpp"
#include "user/tactile_runs.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

TEST(TactileRuns, AStepBagIsFoundByItsExactPrefixAndSuffix) {
  struct Case {
    const char* what;
    Paths bags;
    std::uint32_t step;
    bool missing;
  };
  // The underscore is what tells step 1 from step 10: step10_claw.bag begins with "step1" too, but
  // goes on with "0". In the UTF-8 row the hex escape ends at the dot, which is not a hex digit.
  const std::vector<Case> cases = {
      {"the step's bag", {"/d/step1_claw.bag"}, 1, false},
      {"any text between prefix and suffix", {"/d/x.bag", "/d/step2_.bag"}, 2, false},
      {"step10 is not step 1", {"/d/step10_claw.bag"}, 1, true},
      {"the prefix ends with the underscore", {"/d/step1claw.bag"}, 1, true},
      {"case differs", {"/d/Step1_claw.bag"}, 1, true},
      {"the suffix is exact", {"/d/step1_claw.BAG", "/d/step1_claw.bag.tmp"}, 1, true},
      {"only the file name counts", {"/d/step1_x.bag/other"}, 1, true},
      {"a name that is not UTF-8", {fs::path("/d/step1_\xff.bag")}, 1, true},
      {"no bags", {}, 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run_step_bag_missing(c.bags, c.step), c.missing) << c.what;
}

TEST(TactileRuns, ACompleteRunHasItsNameAndABagOfEachStep) {
  sdk::log::test::TempDir tmp;
  // Each file holds just the three characters "bag", so the verdicts below rest on directory and
  // file names, not on readable recordings.
  const auto make = [&](const std::string& name, const std::vector<std::string>& files) {
    const fs::path dir = tmp.path() / name;
    fs::create_directories(dir);
    for (const auto& f : files) std::ofstream(dir / f) << "bag";
    return dir;
  };
  const std::vector<std::string> four = {"step1_four_finger_L_thumb_in.bag", "step2_claw_curl.bag",
                                         "step3_abduction.bag", "step4_finger_to_palm.bag"};
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> files;
    bool complete;
  };
  // The row without step 4 still has four bags, which shows that a count of files would not do:
  // step5_x.bag cannot fill the gap.
  const std::vector<Case> cases = {
      {"four steps", "run_1767225600000", four, true},
      {"the same bags, staged", "run_1767225600001.partial", four, false},
      {"without step 4", "run_1767225600002", {four[0], four[1], four[2], "step5_x.bag"}, false},
      {"not a run name", "trained_model", four, false},
      {"step10 does not stand for step 1", "run_1767225600003", {"step10_x.bag", four[1], four[2], four[3]}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complete_tactile_run(make(c.name, c.files)), c.complete) << c.what;
  // A path that does not exist must give a plain false, not an exception.
  EXPECT_FALSE(is_complete_tactile_run(tmp.path() / "run_404")) << "a missing directory";
}

}  // namespace
}  // namespace zarn::sdk
