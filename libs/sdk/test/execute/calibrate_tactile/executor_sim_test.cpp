// The tactile calibration through the SDK manager against a simulated glove, with the test as the wearer who plays
// each motion as the run asks for it: the bags recorded, a model trained, verified and installed for the user.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <zarn/nlohmann_json.hpp>

#include "execute/calibrate_tactile/run_support.hpp"
#include "user/tactile_runs.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sim/wear_mode.hpp"
#include "zarn/tactile_calibrator/loader.hpp"

namespace zarn::sdk::test {
namespace {

namespace fs = std::filesystem;

TEST_F(TactileRunTest, TheWearersFourMotionsBecomeTheInstalledModel) {
  Glove& g = gloves_.front();
  EventLog events;
  const auto flowing = flowing_paired_streams(*g.device);
  const auto began = std::chrono::steady_clock::now();
  auto r = run(request(g)
                   .with_f64("seconds_per_pose", 2)
                   .with_u32("epochs", 3)
                   .with_f64("sensitivity", 1.5)
                   .on_feedback(events.hook())
                   .on_prompt([&g](ExecutorPrompt p) {
                     if (p.kind == "pose_ready") {
                       // The motion's name comes from the prompt itself, so the test follows
                       // whatever order the run asks in. The glove is switched before the prompt
                       // is answered.
                       const auto name = nlohmann::json::parse(p.payload)["step_name"].get<std::string>();
                       EXPECT_TRUE(g.sim->wear(sim::WearMode{sim::WearMode::Kind::Motion, name, {}})) << name;
                     }
                     // Other prompts get the same answer without a change of motion, so the test
                     // accepts each recording as it is.
                     return PromptDecision::Continue;
                   }));
  // Goes only into the line printed at the end; no limit is checked, as the time depends on the
  // machine.
  const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(r) << r.error().to_string();

  // The ordered type keeps the keys as the text has them; plain json would sort them and the order
  // check below would prove nothing.
  const auto result = nlohmann::ordered_json::parse(r->summary);
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"poses_collected", "frames_per_pose", "epochs", "best_val_loss", "alive_taxels",
                                      "dead_pct", "installed", "model_dir", "verified_alive_taxels"}));
  EXPECT_EQ(result["poses_collected"], 4);
  EXPECT_EQ(result["frames_per_pose"].size(), 4u);
  EXPECT_EQ(result["installed"], true);

  const std::string serial = g.device->client_device()->serial_number();
  const fs::path model = *user_tactile_dir(user_, serial) / "model";
  EXPECT_EQ(result["model_dir"], model.string());
  // Reads the installed model back from its directory, so the taxel count the run reports is
  // compared with what the files hold.
  auto summary = tactile_calibrator::contact_model_summary(model.string());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->loaded);
  EXPECT_TRUE(summary->threshold_ok);
  EXPECT_EQ(result["verified_alive_taxels"], summary->alive_taxels);

  // A separate load by serial and user: the sensitivity has to have been saved, not merely set in
  // the glove's open store.
  auto stored = param_store_load(serial, user_, kDeviceGlove);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ((*stored)->get("algorithms.tactile_binary.sensitivity"), ParamValue(1.5)) << "in the user's param file";

  const auto entries = runs(g);
  // Fatal, since entries[0] is read next. One run has to leave exactly one entry, with no
  // temporary directory beside it.
  ASSERT_EQ(entries.size(), 1u);
  const fs::path run_dir = data_dir(g) / entries[0];
  EXPECT_TRUE(is_complete_tactile_run(run_dir)) << run_dir;
  std::size_t bags = 0;
  for (const auto& e : fs::directory_iterator(run_dir)) bags += e.path().extension() == ".bag";
  // One bag for each of the four motions.
  EXPECT_EQ(bags, 4u);
  // The closing event names no step, hence the empty second field.
  EXPECT_EQ(events.steps().back(), (EventStep{"done", {}}));
  // The glove's calibration guard has to be free again once the run has returned.
  EXPECT_FALSE(locked(g));

  std::cout << "tactile calibration through the SDK: " << wall_s << " s wall time (4 poses of 2 s, 3 epochs); "
            << result.dump() << "\n";
}

}  // namespace
}  // namespace zarn::sdk::test
