// The thumb-opposition item's driver on a simulated ZH2 of each side: the healthy pass, and the ends of a run that
// the driver itself decides (stalls, stale feedback, faults, cancellation, time-out, a lost hand), each checked for
// commands outside the joint-limit table and for a hand left Enabled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarn/doctor/diagnosis/device/zarn_hand2/item.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::doctor {
namespace {

using namespace std::chrono_literals;

// What one run leaves behind for the assertions. The device and its sim stay alive here, so a test
// can still read the hand's state and logs after the item has returned. The outcome starts as the
// error "not run", which is what a test sees when the connection failed.
struct ItemRun {
  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::HandControl> sim;
  std::expected<ThumbOppositionOutcome, std::string> outcome = std::unexpected(std::string("not run"));
  std::vector<std::string> warnings;
  std::vector<std::string> progress;  // what the progress line showed, in order
};

// Knobs of one run; the defaults give an undisturbed right hand. The cases set only the fields
// they change, by designated initializers, so the order of the fields here is also the order they
// must be written in.
struct Options {
  sim::Handedness side = sim::Handedness::Right;
  std::vector<std::pair<std::string, std::string>> switches = {};
  std::chrono::seconds stall_limit{10};
  feedback::Duration time_limit = 120s;
  // Runs beside the item once it started (switches mid-loop, Ctrl+C).
  std::function<void(ItemRun&, std::atomic<bool>& cancel)> beside = {};
  // A Ctrl+C already pressed when the item starts (a thread beside it may come too late for its first check).
  bool cancelled_at_start = false;
};

// Connects a fresh sim, runs the item on the calling thread and the optional disturbance on a
// second one, and returns once both have ended. The joint-limit check at the end therefore covers
// each run that got a connection, whatever its outcome.
ItemRun run_item(const Options& o) {
  ItemRun r;
  // The counter outlives the call, so each run in this process gets its own serial, the first
  // right hand being ZH2K7001. The letter matters: the item takes the side from the serial, K for
  // right and J for left.
  static int next = 7000;
  const std::string sn = std::string(o.side == sim::Handedness::Right ? "ZH2K" : "ZH2J") + std::to_string(++next);
  // The item streams and commands at full rate for seconds: its session keeps the host's heartbeat period.
  r.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.hand = o.side,
                                                             .sn = sn,
                                                             .setup = [&](sim::DeviceModel& m) {
                                                               // A switch the sim does not accept fails the test
                                                               // under its name; otherwise a misspelt one would
                                                               // leave a healthy hand and a puzzling result.
                                                               for (const auto& [name, value] : o.switches) {
                                                                 EXPECT_EQ(sim::fitted_hand_control(m)->apply(name, value), "ok")
                                                                     << name;
                                                               }
                                                             },
                                                             .heartbeat_grant_ms = std::nullopt});
  // Here d and sim are still null, so a test must assert the outcome before it touches either.
  if (!r.d) return r;
  r.sim = sim::fitted_hand_control(r.d->sim->model());
  std::atomic<bool> cancel = o.cancelled_at_start;
  // The callbacks hold references to r and cancel, both locals of this function. They append to
  // the vectors without a lock, so the thread beside the item should keep to the device, the sim
  // and the cancel flag.
  ThumbOppositionContext ctx{.sn = sn};
  ctx.cancelled = [&] { return cancel.load(); };
  ctx.warn = [&](const std::string& w) { r.warnings.push_back(w); };
  ctx.progress = [&](const std::string& p) { r.progress.push_back(p); };
  ctx.stall_limit = o.stall_limit;
  ctx.time_limit = o.time_limit;
  std::thread beside;
  // Starts only after r.sim is set, because the disturbances wait on it straight away.
  if (o.beside) beside = std::thread([&] { o.beside(r, cancel); });
  r.outcome = run_thumb_opposition_item(*r.d->device, ctx);
  // The thread uses r and cancel by reference, so it must end before they go out of scope.
  // Destroying a thread that is still joinable would also terminate the whole test program.
  if (beside.joinable()) beside.join();
  EXPECT_EQ(r.sim->out_of_limit_commands(), 0u) << "every command inside the joint-limit table";
  return r;
}

// Flattens the fingers into one line for failure messages, each as its name, its result and its
// stages with their forces in brackets.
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
  // The streamed part is evaluated only when the comparison fails, that is when there is a
  // message, so the dereference never meets an empty optional.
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
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_FALSE(r.sim->enabled());

  // The progress line follows the phases, then each finger's approach and its rising forces, in order.
  std::vector<std::string> expected = {"waiting for fresh feedback", "configuring and enabling the hand"};
  const char* names[] = {"index", "middle", "ring", "pinky"};
  for (int f = 0; f < 4; ++f) {
    const std::string who = std::string(names[f]) + " finger (" + std::to_string(f + 1) + " of 4): ";
    expected.push_back(who + "approaching the thumb");
    expected.push_back(who + "pressing at ");
  }
  expected.push_back("shutting the hand down");
  // Matches the expected texts as prefixes and as a subsequence: the position moves on only when a
  // line starts with the next expected text, and other lines in between are passed over. With 2
  // opening lines, 2 for each of 4 fingers and 1 closing line, it must reach 11.
  std::size_t at = 0;
  for (const auto& line : r.progress) {
    if (at < expected.size() && line.starts_with(expected[at])) ++at;
  }
  EXPECT_EQ(at, expected.size()) << "missing: " << (at < expected.size() ? expected[at] : "");
  // The subsequence would accept lines after the shutdown, so the last one is checked on its own.
  EXPECT_EQ(r.progress.back(), "shutting the hand down");
}

INSTANTIATE_TEST_SUITE_P(BothSides, HealthyHand, ::testing::Values(sim::Handedness::Left, sim::Handedness::Right),
                         [](const auto& info) { return info.param == sim::Handedness::Left ? "Left" : "Right"; });


// Until the item's loop runs: the hand Enabled by the item.
bool until_enabled(const ItemRun& r) {
  return sim::test::eventually([&] { return r.sim->enabled(); }, 30s);
}
// Until the controller presses the first finger: the current stages of the index finger are under way.
void mid_loop(const ItemRun& r) {
  ASSERT_TRUE(until_enabled(r));
  std::this_thread::sleep_for(1500ms);
}

// One way for a run to end and all that must hold afterwards. The last two fields default to no
// warnings and a hand that is not Enabled, so a case names them only when it differs.
struct EndCase {
  const char* name;
  Options options;
  std::string message;  // the start of the outcome's message
  OppositionEndReason reason;
  bool safe;
  std::optional<RestoreIssueReason> changes;  // the reason of the device changes, none when there are none
  std::vector<std::string> warnings = {};
  bool left_enabled = false;
};

// Lets GoogleTest print a case by its name instead of as raw bytes. It is found through the
// namespace of EndCase and so has to stay in it.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ItemEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(ItemEnds, EndsWithItsMessageReasonAndShutdown) {
  const EndCase& c = GetParam();
  ItemRun r = run_item(c.options);
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  const auto& o = *r.outcome;
  ASSERT_TRUE(o.message);
  EXPECT_TRUE(o.message->starts_with(c.message)) << *o.message;
  EXPECT_EQ(o.reason, c.reason) << *o.message;
  EXPECT_EQ(o.safe, c.safe) << *o.message;
  EXPECT_NE(o.result_kind, OppositionResultKind::Completed);
  // Either all three device changes are reported, each with the same reason, or the optional is
  // empty; an empty list would not pass for none.
  if (c.changes) {
    ASSERT_TRUE(o.device_changes);
    ASSERT_EQ(o.device_changes->size(), 3u);
    for (const auto& change : *o.device_changes) EXPECT_EQ(change.reason, *c.changes) << change.param;
  } else {
    EXPECT_EQ(o.device_changes, std::nullopt) << o.device_changes->front().param;
  }
  EXPECT_EQ(r.warnings, c.warnings);
  EXPECT_EQ(r.sim->enabled(), c.left_enabled);
  const auto log = r.sim->trigger_log();
  // A run that ended before enabling owes no shutdown command. Finding a motor_enable also proves
  // the log is not empty, which log.back() relies on.
  const bool enabled_once = std::ranges::count(log, std::string("motor_enable")) > 0;
  if (enabled_once) {
    EXPECT_TRUE(log.back().starts_with("motor_disable") || log.back().starts_with("emergency_stop")) << log.back();
  }
  // Only a safe end promises that the settings were put back, so the control modes of all 20
  // joints are read from the device and must be zero. The unsafe cases expect the restore to be
  // reported as skipped instead.
  if (c.safe) {
    EXPECT_EQ(sdk::get_control_mode(*r.d->device), std::vector<std::uint8_t>(20, 0)) << "restored";
  }
}

const auto kSkipped = RestoreIssueReason::SkippedUnsafeShutdown;

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemEnds,
    ::testing::Values(
        EndCase{"every_finger_stalled",
                {.switches = {{"stall", "index,middle,ring,pinky"}}, .stall_limit = 1s},
                "stage 1 approach timed out after 1 s on: index, middle, ring, pinky",
                OppositionEndReason::FingerStall,
                true,
                std::nullopt},
        EndCase{"thumb_stalled",
                {.switches = {{"stall", "thumb"}}, .stall_limit = 1s},
                "stage 1 approach timed out after 1 s on: index, middle, ring, pinky",
                OppositionEndReason::FingerStall,
                true,
                std::nullopt},
        EndCase{"stream_paused", {.beside = [](ItemRun& r, auto&) {
                                    mid_loop(r);
                                    r.sim->apply("pause-stream", "400");
                                  }},
                "joint_states feedback is stale", OppositionEndReason::LoopFailure, true, std::nullopt},
        EndCase{"blocking_error", {.beside = [](ItemRun& r, auto&) {
                                     mid_loop(r);
                                     // Joint index 7 is the one the message calls F1S2, and the
                                     // code is reported in hexadecimal.
                                     r.sim->set_joint_error_code(7, 0x1000);
                                   }},
                "blocking firmware error on F1S2: 0x1000", OppositionEndReason::LoopFailure, true, std::nullopt},
        EndCase{"cancelled_before_motion", {.cancelled_at_start = true},
                "operation cancelled before motion started", OppositionEndReason::Failure, true, std::nullopt},
        EndCase{"cancelled_in_the_loop", {.beside = [](ItemRun& r, std::atomic<bool>& cancel) {
                                            mid_loop(r);
                                            cancel = true;
                                          }},
                "operation cancelled by Ctrl+C", OppositionEndReason::LoopFailure, true, std::nullopt},
        EndCase{"timed_out", {.time_limit = 4s}, "diagnostic item timed out", OppositionEndReason::TimeOut, true,
                std::nullopt},
        // Taken over, then enabled again by the other program while the item configures: the proof before the
        // enable refuses it. The hand control never enabled it, so it owes no disable and leaves it to its owner.
        EndCase{"re_enabled_after_takeover",
                {.switches = {{"enabled-at-start", ""}, {"reenable-after", "100"}}},
                "refusing to proceed before ",
                OppositionEndReason::Failure,
                true,
                std::nullopt,
                {},
                true},
        EndCase{"disable_refused", {.switches = {{"refuse-disable", "2"}}, .beside = [](ItemRun& r, std::atomic<bool>& cancel) {
                                      // The cancel text stays at the front and the shutdown
                                      // trouble is appended to it, while the reason changes from
                                      // LoopFailure to UnsafeEnd. A successful emergency stop does
                                      // not make the end safe.
                                      mid_loop(r);
                                      cancel = true;
                                    }},
                "operation cancelled by Ctrl+C; unsafe shutdown: normal disable failed; emergency stop succeeded: ",
                OppositionEndReason::UnsafeEnd, false, kSkipped},
        EndCase{"disable_and_stop_refused",
                {.switches = {{"refuse-disable", "2"}, {"refuse-estop", ""}},
                 .beside = [](ItemRun& r, std::atomic<bool>& cancel) {
                   // With the stop refused as well, the teardown adds a warning. left_enabled
                   // keeps its default, so even this run must finish with the hand not Enabled.
                   mid_loop(r);
                   cancel = true;
                 }},
                "operation cancelled by Ctrl+C; unsafe shutdown: disable failed (",
                OppositionEndReason::UnsafeEnd,
                false,
                kSkipped,
                {"device teardown could not be verified"}},
        EndCase{"disable_acknowledged_but_enabled",
                {.switches = {{"ack-disable-stay-enabled", ""}},
                 .beside = [](ItemRun& r, std::atomic<bool>& cancel) {
                   // An acknowledged disable is not taken as proof: the item wants 3 diagnostics
                   // frames that show the hand not Enabled, and falls back to the emergency stop
                   // when they do not come.
                   mid_loop(r);
                   cancel = true;
                 }},
                "operation cancelled by Ctrl+C; unsafe shutdown: did not observe 3 complete non-Enabled diagnostics "
                "frames; emergency stop was required to obtain a non-Enabled feedback state; emergency stop fallback "
                "used: ",
                OppositionEndReason::UnsafeEnd,
                false,
                kSkipped}),
    [](const auto& info) { return std::string(info.param.name); });

// A hand that goes away mid-loop: the item ends unsafe within a second and never connects again.
TEST(ItemEnds, ALostHandEndsUnsafeAndIsNotReconnected) {
  // Written by the thread beside the item and read after run_item has joined it, so it needs no
  // lock.
  std::chrono::steady_clock::time_point gone;
  ItemRun r = run_item({.beside = [&](ItemRun& run, auto&) {
    mid_loop(run);
    gone = std::chrono::steady_clock::now();
    run.d->sim->disconnect();
  }});
  // Taken after run_item returns, so the 2 s bound covers the item's failed shutdown and its
  // teardown too.
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_LT(ended - gone, 2s);
  EXPECT_EQ(r.outcome->reason, OppositionEndReason::UnsafeEnd);
  EXPECT_FALSE(r.outcome->safe);
  ASSERT_TRUE(r.outcome->message);
  EXPECT_NE(r.outcome->message->find("; unsafe shutdown: "), std::string::npos) << *r.outcome->message;
  EXPECT_EQ(r.warnings, std::vector<std::string>{"device teardown could not be verified"});
  // Looks only at what the sim received after the disconnect. A HELLO there would mean a new
  // connection; other late frames are allowed.
  for (const auto& f : r.d->sim->log().received()) {
    if (f.at > gone) {
      EXPECT_NE(f.header.msg_type, client::msg::HELLO);
    }
  }
}

TEST(ItemEnds, AHandOfNoKnownSideIsRefusedBeforeAnything) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  // The serial in the context decides: X stands for neither side. The refusal comes back as the
  // error of the expected, not as an outcome with a message, and the empty trigger log shows that
  // no command was sent first.
  auto r = run_thumb_opposition_item(*d->device, {.sn = "ZH2X0001"});
  EXPECT_EQ(r, std::unexpected(std::string("cannot determine handedness from Hand 2 serial number ZH2X0001")));
  EXPECT_TRUE(sim::fitted_hand_control(d->sim->model())->trigger_log().empty());
}

// The flags run from index to pinky, so true, false, true, false names index and ring. With no
// flag set the text keeps its trailing space.
TEST(ItemTexts, StallMessageAndStepError) {
  EXPECT_EQ(stage1_timeout_message({true, false, true, false}, 10), "stage 1 approach timed out after 10 s on: index, ring");
  EXPECT_EQ(stage1_timeout_message({false, true, false, true}, 10), "stage 1 approach timed out after 10 s on: middle, pinky");
  EXPECT_EQ(stage1_timeout_message({false, false, false, false}, 10), "stage 1 approach timed out after 10 s on: ");
  EXPECT_EQ(step_error("skip stalled finger"), "skip stalled finger failed");
}

}  // namespace
}  // namespace zarn::doctor
