// The ZH2 fingertip tactile nodes on the device side: calibration for its time, and the per-finger switches.

#include <gtest/gtest.h>

#include <thread>

#include "zarn/sim/fingertip_tactile.hpp"

namespace zarn::sim {
namespace fingertip_tactile_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kState = 2, kType = 3, kCalibrate = 4;

// The other fields of the identity keep their defaults; the type alone makes the model a ZH2.
Identity zh2() {
  Identity id;
  id.type = DeviceType::Zh2;
  return id;
}

// A ZH2 model with the tactile nodes fitted. The constructor can only record a failed fit, so a
// test checks `nodes` before it uses the pointer.
struct Hand {
  DeviceModel model{zh2()};
  std::shared_ptr<FingertipTactileNodes> nodes;

  Hand() {
    EXPECT_TRUE(fit_fingertip_tactile(model).has_value());
    nodes = fitted_fingertip_tactile(model);
  }
  // Fingers count from the thumb as 0 to the pinky as 4, and each one's tactile node is the fifth
  // of its group: the thumb is node 5, the middle finger 15, the pinky 25.
  static std::uint16_t node(std::size_t finger) { return static_cast<std::uint16_t>(5 * (finger + 1)); }
  // A failed read or a value that is not one byte is recorded as a failure and comes back as 0xEE,
  // which no expectation here uses, so the comparison fails too.
  std::uint8_t read(std::size_t finger, std::uint16_t resource) const {
    auto r = model.read(node(finger), resource);
    EXPECT_TRUE(r.has_value() && r->value.size() == 1);
    return r && r->value.size() == 1 ? r->value[0] : 0xEE;
  }
  core::StatusCode calibrate(std::size_t finger) { return model.write(node(finger), kCalibrate, {{1}}).status; }
  std::array<std::uint8_t, 5> states() const {
    std::array<std::uint8_t, 5> out{};
    for (std::size_t f = 0; f < 5; ++f) out[f] = read(f, kState);
    return out;
  }
};

TEST(FingertipTactile, ACalibrationRunsForItsTimeThenTheNodeIsIdle) {
  Hand h;
  ASSERT_TRUE(h.nodes);
  EXPECT_EQ(h.states(), (std::array<std::uint8_t, 5>{0, 0, 0, 0, 0}));
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(h.read(f, kType), f == 0 ? 1 : 0) << "the thumb's own model";

  ASSERT_EQ(h.nodes->apply("calibrate-ms=150"), "ok");
  ASSERT_EQ(h.nodes->apply("stuck=ring"), "ok");
  // Taken before the first command, so the time measured below is never shorter than a
  // calibration's real age. The running state is checked only if all five reads ended within the
  // 150 ms; on a slow machine the check is skipped instead of failing.
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t f : {1u, 3u}) EXPECT_EQ(h.calibrate(f), core::StatusCode::Success);
  const auto states = h.states();
  if (std::chrono::steady_clock::now() - started < 150ms) {
    EXPECT_EQ(states, (std::array<std::uint8_t, 5>{0, 1, 0, 1, 0}));
  }
  // 200 ms from here is past the 150 ms of both commands, so index must be idle and only the stuck
  // ring still reads 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.states(), (std::array<std::uint8_t, 5>{0, 0, 0, 1, 0})) << "ring never finishes";
  // Ring's time has already passed, so it reads idle as soon as it is no longer stuck.
  ASSERT_EQ(h.nodes->apply("stuck=none"), "ok");
  EXPECT_EQ(h.states(), (std::array<std::uint8_t, 5>{0, 0, 0, 0, 0}));

  // A minute outlasts the reads below, so the busy state cannot run out before it is seen.
  ASSERT_EQ(h.nodes->apply("calibrate-ms=60000"), "ok");
  ASSERT_EQ(h.nodes->apply("busy=thumb,pinky"), "ok");
  EXPECT_EQ(h.states(), (std::array<std::uint8_t, 5>{1, 0, 0, 0, 1})) << "calibrating before any command";
}

TEST(FingertipTactile, OtherModelAndRefusal) {
  Hand h;
  // The switch turns the type over for the fingers it names: the thumb goes from 1 to 0 and the
  // middle finger from 0 to 1, which leaves finger 2 as the only 1.
  ASSERT_EQ(h.nodes->apply("other-model=thumb,middle"), "ok");
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(h.read(f, kType), f == 2 ? 1 : 0) << f;

  ASSERT_EQ(h.nodes->apply("refuse=middle"), "ok");
  EXPECT_EQ(h.calibrate(2), core::StatusCode::DeviceBusy);
  EXPECT_EQ(h.read(2, kState), 0) << "a refused command starts nothing";
  EXPECT_TRUE(h.model.resource("middle/tactile/tactile_calibrate")->value.empty());
  // Refusal is per finger: ring still takes the command while middle is refused.
  EXPECT_EQ(h.calibrate(3), core::StatusCode::Success);
}

TEST(FingertipTactile, BadSwitchesAreNamed) {
  FingertipTactileNodes nodes;
  // An empty list is an error and does not mean `none`. `none` itself is a word for `stuck` and
  // `refuse`, but `busy` does not take it. Each message quotes the part that was wrong: the value,
  // or the switch's name if that is unknown.
  const std::pair<const char*, const char*> cases[] = {
      {"stuck=elbow", "error: expected finger names joined by commas or none, got 'elbow'"},
      {"refuse=", "error: expected finger names joined by commas or none, got ''"},
      {"busy=none", "error: expected finger names joined by commas, got 'none'"},
      {"calibrate-ms=-1", "error: expected milliseconds, got '-1'"},
      {"sleepy=index", "error: unknown fingertip-tactile switch 'sleepy'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(nodes.apply(text), want) << text;
}

}  // namespace
}  // namespace fingertip_tactile_test
}  // namespace zarn::sim
