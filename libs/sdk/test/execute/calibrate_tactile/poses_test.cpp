// What the wearer is told about a recording, and the payloads of the two prompts around it.
#include <gtest/gtest.h>

#include "execute/executors/calibrate_tactile/poses.hpp"

namespace zarn::sdk::calibrate_tactile {
namespace {

using Warnings = std::vector<std::string>;

TEST(TactilePoses, QualityWarningsInTheirOrder) {
  // Sits on both limits: 50 frames and a drop ratio of 0.5 give no warning, while 49 frames or 0.6
  // do.
  const TactileCollectOutcome good{
      .paired_frames = 50, .drop_ratio = 0.5F, .no_tactile_signal = false, .joints_moved = true};
  struct Case {
    const char* what;
    TactileCollectOutcome outcome;
    Warnings expected;
  };
  // The ratio is shown as a whole percentage, so 0.6 reads 60%. The last row fixes the order when
  // all four apply: signal, joints, dropped frames, frame count. That is not the order of the
  // outcome's fields.
  const std::vector<Case> cases = {
      {"50 frames and half dropped pass", good, {}},
      {"49 frames", {49, 0.0F, false, true}, {"only 49 paired frames captured — hold the motion longer"}},
      {"0.6 dropped",
       {500, 0.6F, false, true},
       {"60% of frames dropped (no fresh pose pairing) — check the pose stream"}},
      {"everything wrong",
       {3, 1.0F, true, false},
       {"no tactile signal (pressure dynamic range ~0) — is the glove worn and powered?",
        "joints did not move — was the motion actually performed?",
        "100% of frames dropped (no fresh pose pairing) — check the pose stream",
        "only 3 paired frames captured — hold the motion longer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pose_quality_warnings(c.outcome), c.expected) << c.what;
  // The dash is U+2014 with a blank on each side.
  EXPECT_NE(pose_quality_warnings({49, 0, false, true}).front().find(" \xE2\x80\x94 "), std::string::npos);
}

TEST(TactilePoses, ThePromptPayloadsKeepTheirKeyOrder) {
  // The index counts from 0 while the total is 4, so the last pose has index 3. Whole strings are
  // compared, so a changed key order fails as well.
  EXPECT_EQ(pose_ready_payload(2, kTactilePoses[2], 2.5F),
            R"({"step_index":2,"step_total":4,"step_name":"abduction","seconds_per_pose":2.5})");
  // 0.1F has no exact binary form; widened to double before printing it would read
  // 0.10000000149011612, so the number has to be written at float precision. The 2.5 above is
  // exact and would not show this.
  EXPECT_EQ(pose_ready_payload(0, kTactilePoses[0], 0.1F),
            R"({"step_index":0,"step_total":4,"step_name":"four_finger_L_thumb_in","seconds_per_pose":0.1})");
  EXPECT_EQ(pose_review_payload(3, kTactilePoses[3], 49, {"a", "b"}),
            R"({"step_index":3,"step_total":4,"step_name":"finger_to_palm","paired_frames":49,"warnings":["a","b"]})");
  // Without warnings the key stays, with an empty array in place of null.
  EXPECT_EQ(pose_review_payload(1, kTactilePoses[1], 300, {}),
            R"({"step_index":1,"step_total":4,"step_name":"claw_curl","paired_frames":300,"warnings":[]})");
}

}  // namespace
}  // namespace zarn::sdk::calibrate_tactile
