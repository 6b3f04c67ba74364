// The tactile calibration end to end on a simulated glove: four poses recorded while the wearer plays each motion,
// the dataset checked, a model trained and installed, and the installed model's contact stream held against a
// known press on the index zone.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "devices/zarn_glove/tactile_api.hpp"
#include "devices/zarn_glove/tactile_collect.hpp"
#include "devices/zarn_glove/tactile_dataset.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/tactile.hpp"

namespace zarn::sdk::test {
namespace tactile_train_live_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::schemas::TactileBinary;

constexpr std::size_t kIndexFirst = 358, kIndexLast = 402;  // the index zone's grid cells
constexpr std::string_view kSerial = "ZG1J5901";
// Each motion is recorded for a whole cycle of the slowest (finger_to_palm: one 1.2 s turn of each finger, 6 s).
// A shorter recording holds whichever part of that cycle the time since the simulator's boot gives, which a build's
// speed shifts: half a cycle held the index's own curl in some runs and not in others.
constexpr float kPoseSeconds = 6.0F;
constexpr std::uint32_t kFramesPerPose = 500;  // of the about 600 six seconds give
// The detector's threshold for a taxel is the 99th percentile of its training excess, which has no bound, while a
// press's excess is clamped: where the model has not learnt a contact that more than one frame in a hundred holds,
// no press is found. Forty epochs left the index's own curl unlearnt (index thresholds up to 17, a 40 kPa press
// reaching about 12: not found); eighty bring them to about 8 and find the press.
constexpr std::uint32_t kEpochs = 80;

struct Counts {
  std::size_t index = 0, elsewhere = 0;
};
Counts contacts(const TactileBinary& b) {
  Counts c;
  for (std::size_t i = 0; i < b.data.size(); ++i) {
    if (b.data[i] <= 0.5F) continue;
    (i >= kIndexFirst && i <= kIndexLast ? c.index : c.elsewhere)++;
  }
  return c;
}

// The next frame, waiting up to `within`.
std::optional<TactileBinary> next_frame(Subscription<TactileBinary>& sub, std::chrono::steady_clock::duration within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (auto f = sub.try_recv()) return std::move(*f);
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// Whether the newest pose and the newest tactile frame both reach device time `from` before the stream deadline.
bool reached(FlowingPairedStreams& streams, std::uint64_t from) {
  std::uint64_t pose_us = 0, tactile_us = 0;
  return drain_paired_until(streams, pose_us, tactile_us, [&] { return pose_us >= from && tactile_us >= from; });
}

// The wearer takes `mode`, and both paired streams have passed its settling: the half second after a change is the
// hand's passage from the previous mode (it opens, then takes the new one), a few fast frames that are of neither
// mode (a curl's contact carried into a motion that has none), kept out of the recordings and the held hand.
void wear_settled(Glove& g, FlowingPairedStreams& streams, const sim::WearMode& mode) {
  const auto at = g.sim->wear(mode);
  ASSERT_TRUE(at) << at.error();
  ASSERT_TRUE(reached(streams, *at + kSettleUs)) << mode.name << ": the streams pass the change's settling";
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(GloveLive, ATrainedTactileModelFindsAKnownPress) {
  ASSERT_TRUE(manager_->switch_user("wearer"));
  Glove& g = gloves_.front();
  ASSERT_FALSE(g.right);
  auto flowing = flowing_paired_streams(*g.device);
  ASSERT_TRUE(flowing.angles && flowing.tactile);

  for (std::uint32_t step = 0; step < sim::kWearMotions.size(); ++step) {
    const std::string motion(sim::kWearMotions[step]);
    ASSERT_NO_FATAL_FAILURE(wear_settled(g, flowing, sim::WearMode{sim::WearMode::Kind::Motion, motion, {}}));
    glove::CollectRequest req;
    req.pose = motion;
    req.step = step + 1;
    req.user_id = "wearer";
    // The model needs about as many well-paired frames as a whole cycle gives. A slow build (a sanitizer's) pairs
    // fewer tactile frames with fresh joint angles, the more so while its pipeline warms up, and trains on angles
    // that lag the pressure: a pose short of frames, or with more than a few stale ones, is recorded again (for
    // twice as long when it was short).
    std::expected<glove::CollectSummary, SdkError> summary;
    req.duration_s = kPoseSeconds;
    for (int attempt = 0; attempt < 4; ++attempt) {
      summary = glove::collect_tactile_pose(*g.device, req);
      ASSERT_TRUE(summary) << motion << ": " << summary.error().to_string();
      if (summary->frames >= kFramesPerPose && summary->drop_stale * 50 <= summary->frames) break;
      if (summary->frames < kFramesPerPose) req.duration_s *= 2;
    }
    EXPECT_GE(summary->frames, kFramesPerPose) << motion;
    EXPECT_TRUE(summary->qpos_moving) << motion;
  }

  auto report = glove::check_tactile_dataset("wearer", kSerial, std::nullopt);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->errors.empty()) << report->errors.front();
  EXPECT_EQ(report->readable_bags, 4u);

  auto trained = glove::train_tactile_from_bags("wearer", kSerial, std::nullopt, kSerial, kEpochs, {});
  ASSERT_TRUE(trained) << trained.error().to_string();
  const fs::path staged = *tactile_calibration_data_dir("wearer", kSerial) / "trained_model";
  auto checked = glove::check_trained_model(staged);
  ASSERT_TRUE(checked && checked->loaded);
  auto installed = glove::install_tactile_model("wearer", kSerial, g.device->param_store().get(), staged);
  ASSERT_TRUE(installed) << installed.error().to_string();

  const std::string shape = run(std::string(ZARN_PYTHON3) + " -c \"import numpy as np; print(np.load('" +
                                (*installed / "contact.npz").string() + "')['z_threshold'].size)\"");
  EXPECT_EQ(shape, "744\n");

  // The press is made on a held hand: the residual pairs each tactile frame with the newest joint angles, which a
  // slow build (a sanitizer's) delivers up to the freshness limit late, and on a moving hand that lag alone reads
  // as pressure.
  ASSERT_NO_FATAL_FAILURE(wear_settled(g, flowing, sim::WearMode{sim::WearMode::Kind::Hold, "flat_open", {}}));
  auto sub = device_subscribe_typed<TactileBinary>(*g.device, "tactile_binary");
  ASSERT_TRUE(sub) << sub.error().to_string();
  ASSERT_TRUE(next_frame(*sub, 20s)) << "the installed model publishes contact";

  // Without a press: the rate of contact flags over about two seconds of the held hand.
  std::size_t frames = 0, flags = 0;
  for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    if (auto f = next_frame(*sub, 1s)) {
      ++frames;
      const auto c = contacts(*f);
      flags += c.index + c.elsewhere;
    }
  }
  ASSERT_GT(frames, 0u);

  g.sim->tactile_press(sim::TactilePress{2, 40.0F});
  const auto pressed_at = std::chrono::steady_clock::now();
  std::optional<Counts> pressed;
  while (!pressed && std::chrono::steady_clock::now() - pressed_at < 10s) {
    auto f = next_frame(*sub, 1s);
    if (f && contacts(*f).index * 2 >= kIndexLast - kIndexFirst + 1) pressed = contacts(*f);
  }
  const auto latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed_at).count();
  ASSERT_TRUE(pressed) << "the press on the index zone is found";

  g.sim->tactile_press(std::nullopt);
  const auto released_at = std::chrono::steady_clock::now();
  std::optional<Counts> released;
  while (!released && std::chrono::steady_clock::now() - released_at < 10s) {
    auto f = next_frame(*sub, 1s);
    if (f && contacts(*f).index <= 2) released = contacts(*f);
  }
  ASSERT_TRUE(released) << "the contact goes with the press";

  std::cout << "tactile e2e: no-press contact rate " << static_cast<double>(flags) / static_cast<double>(frames * 744)
            << " (" << flags << " flags over " << frames << " frames); pressed after " << latency << " s: index "
            << pressed->index << "/45, elsewhere " << pressed->elsewhere << "; released: index " << released->index
            << ", elsewhere " << released->elsewhere << "\n";
}

}  // namespace
}  // namespace tactile_train_live_test
}  // namespace zarn::sdk::test
