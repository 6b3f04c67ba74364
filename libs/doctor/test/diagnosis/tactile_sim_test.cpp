// The tactile dead-pixel check over what a simulated glove streams while its wearer opens and closes the hand: a
// healthy glove and a glove with one jammed pixel, each recorded once for 9 s at 100 Hz and cut into 20 samples
// as the checkup collects them (100 frames 50 ms apart), each starting at another moment of the hand's cycle.
// Every sample must give the glove's one verdict.
#include <gtest/gtest.h>

#include "zarn/core/schemas/tactile.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/tactile.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/subscription/collect_frames.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::doctor {
namespace {

using Frames = std::vector<std::vector<float>>;

constexpr std::size_t kRecorded = 900;  // 9 s at the stream's 100 Hz
constexpr std::size_t kSampleFrames = 100;
constexpr std::size_t kStride = 5;  // 50 ms apart
constexpr std::size_t kSamples = 20;

std::unique_ptr<sim::test::SimDevice> glove(std::vector<sim::TactileFault> faults) {
  return sim::test::connect_sim_device(
      sim::DeviceType::Glove, {.hand = sim::Handedness::Left, .fit = [faults](sim::Simulator& s) {
                                 s.set_sensor_faults({.emf = {}, .tactile = faults});
                               }});
}

// Sample k starts 0.2 s x k into the recording (the samples' starts cover more than one cycle of the hand),
// shifted by k mod 5 frames so that the samples also take different frames of each 50 ms.
Frames sample(const std::vector<core::schemas::TactileFrame>& recorded, std::size_t k) {
  Frames out;
  const std::size_t start = 20 * k + k % kStride;
  for (std::size_t i = 0; i < kSampleFrames; ++i) out.push_back(recorded.at(start + i * kStride).data);
  return out;
}

TEST(TactileSim, EverySampleOfOneGloveGivesItsOneVerdict) {
  auto healthy = glove({});
  auto jammed = glove({{.kind = sim::TactileFault::Kind::High, .row = 3, .col = 22}});
  ASSERT_TRUE(healthy && jammed);
  rt::RuntimeOptions options;
  options.workers = 2;
  auto runtime = rt::Runtime::multi_thread(std::move(options)).value();
  auto a = rt::spawn(runtime, sdk::collect_frames<core::schemas::TactileFrame>(*healthy->device, "tactile", kRecorded));
  auto b = rt::spawn(runtime, sdk::collect_frames<core::schemas::TactileFrame>(*jammed->device, "tactile", kRecorded));
  auto healthy_frames = a.join_blocking().value();
  auto jammed_frames = b.join_blocking().value();
  ASSERT_TRUE(healthy_frames && jammed_frames);

  for (std::size_t k = 0; k < kSamples; ++k) {
    SCOPED_TRACE("sample " + std::to_string(k));
    const auto clean = run_tactile_check(sample(*healthy_frames, k), {});
    EXPECT_EQ(clean.status, CheckStatus::pass) << clean.summary;
    EXPECT_EQ(clean.summary, "0 dead pixels, 0 bad rows, 0 bad cols");

    const auto stuck = tactile_detect(sample(*jammed_frames, k), {}).health;
    EXPECT_EQ(stuck.dead_pixel_coords, (std::vector<PixelCoord>{{3, 22}}));
    EXPECT_GT(stuck.rest_frames, 0u);
  }
}

}  // namespace
}  // namespace zarn::doctor
