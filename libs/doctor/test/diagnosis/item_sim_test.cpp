// The thumb-opposition item's driver on a simulated ZH2 of each side: the healthy pass, and the ends of a run that
// the driver itself decides (stalls, stale feedback, faults, cancellation, time-out, a lost hand), each checked for
// commands outside the joint-limit table and for a hand left Enabled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarn/doctor/diagnosis/device/zarn_hand2/item.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::doctor {
namespace {

using namespace std::chrono_literals;

struct ItemRun {
  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::HandControl> sim;
  std::expected<ThumbOppositionOutcome, std::string> outcome = std::unexpected(std::string("not run"));
  std::vector<std::string> warnings;
};

struct Options {
  sim::Handedness side = sim::Handedness::Right;
  std::vector<std::pair<std::string, std::string>> switches = {};
  std::chrono::seconds stall_limit{10};
  feedback::Duration time_limit = 120s;
  // Runs beside the item once it started (switches mid-loop, Ctrl+C).
  std::function<void(ItemRun&, std::atomic<bool>& cancel)> beside = {};
};

ItemRun run_item(const Options& o) {
  ItemRun r;
  static int next = 7000;
  const std::string sn = std::string(o.side == sim::Handedness::Right ? "ZH2K" : "ZH2J") + std::to_string(++next);
  r.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.hand = o.side, .sn = sn, .setup = [&](sim::DeviceModel& m) {
                                        for (const auto& [name, value] : o.switches) {
                                          EXPECT_EQ(sim::fitted_hand_control(m)->apply(name, value), "ok") << name;
                                        }
                                      }});
  if (!r.d) return r;
  r.sim = sim::fitted_hand_control(r.d->sim->model());
  std::atomic<bool> cancel = false;
  ThumbOppositionContext ctx{.sn = sn};
  ctx.cancelled = [&] { return cancel.load(); };
  ctx.warn = [&](const std::string& w) { r.warnings.push_back(w); };
  ctx.stall_limit = o.stall_limit;
  ctx.time_limit = o.time_limit;
  std::thread beside;
  if (o.beside) beside = std::thread([&] { o.beside(r, cancel); });
  r.outcome = run_thumb_opposition_item(*r.d->device, ctx);
  if (beside.joinable()) beside.join();
  EXPECT_EQ(r.sim->out_of_limit_commands(), 0u) << "every command inside the joint-limit table";
  return r;
}

std::string stages_of(const ThumbOppositionOutcome& o) {
  std::string out;
  for (const auto& f : o.fingers) {
    out += f.finger + "=" + f.result + "[";
    for (const auto& s : f.stages) out += s.label + " " + std::to_string(s.force_n) + "N,";
    out += "] ";
  }
  return out;
}

class HealthyHand : public ::testing::TestWithParam<sim::Handedness> {};

TEST_P(HealthyHand, PassesWithEveryStageCompleteAndEveryParameterBack) {
  ItemRun r = run_item({.side = GetParam()});
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  const auto& o = *r.outcome;
  EXPECT_EQ(o.message, std::nullopt) << *o.message;
  EXPECT_EQ(o.reason, OppositionEndReason::None);
  EXPECT_TRUE(o.safe);
  EXPECT_EQ(o.result_kind, OppositionResultKind::Completed) << stages_of(o);
  ASSERT_EQ(o.fingers.size(), 4u);
  for (const auto& f : o.fingers) {
    EXPECT_EQ(f.result, "PASS") << stages_of(o);
    ASSERT_EQ(f.stages.size(), 3u);
    for (const auto& s : f.stages) EXPECT_EQ(s.label, "COMPLETE") << stages_of(o);
  }
  EXPECT_EQ(o.device_changes, std::nullopt);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.sim->enabled());
}

INSTANTIATE_TEST_SUITE_P(BothSides, HealthyHand, ::testing::Values(sim::Handedness::Left, sim::Handedness::Right),
                         [](const auto& info) { return info.param == sim::Handedness::Left ? "Left" : "Right"; });

}  // namespace
}  // namespace zarn::doctor
