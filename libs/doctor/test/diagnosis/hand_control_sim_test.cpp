// The thumb-opposition hand control against a simulated ZH2: the proofs, the take-over, configure and enable,
// guarded commands, and every shutdown path with its messages and restore issues, each checked in the hand's own
// trigger log and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "zarn/doctor/diagnosis/device/zarn_hand2/hand_control.hpp"
#include "zarn/sdk/hand/hand_access.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::doctor::hand {
namespace {

using namespace std::chrono_literals;

// For calls that must run to their own end; the cancellation case passes a check of its own
// instead.
const CancelCheck kNever = [] { return false; };

// Members are destroyed in reverse order, so control goes first while the device in d still
// exists. That order matters because destroying an enabled control still sends a disable through
// the device.
struct Hand {
  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::HandControl> sim;
  std::optional<Feedback> fb;
  std::unique_ptr<OppositionHandControl> control;
};

// Shortens only the settle time, to keep the tests quick; the other timings stay at their
// defaults.
HandControlTiming quick() {
  HandControlTiming t;
  t.settle = 50ms;
  return t;
}

Hand hand(std::vector<std::pair<std::string, std::string>> switches = {},
          std::optional<std::uint16_t> heartbeat_grant_ms = 1000) {
  Hand h;
  h.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup =
                                                                 [&](sim::DeviceModel& m) {
                                                                   for (const auto& [name, value] : switches) {
                                                                     // Checking for "ok" makes a mistyped switch fail the
                                                                     // test instead of quietly running it on a healthy
                                                                     // hand.
                                                                     EXPECT_EQ(sim::fitted_hand_control(m)->apply(name, value), "ok") << name;
                                                                   }
                                                                 },
                                                             .heartbeat_grant_ms = heartbeat_grant_ms});
  if (!h.d) return h;
  h.sim = sim::fitted_hand_control(h.d->sim->model());
  auto fb = feedback::open_feedback(*h.d->device, true);
  EXPECT_TRUE(fb.has_value()) << (fb ? "" : fb.error());
  if (fb) h.fb.emplace(std::move(*fb));
  h.control = new_hand_control(*h.d->device, true, quick());
  return h;
}

// Polls until the hand's feedback is fresh on both topics.
bool fresh(Feedback& fb) {
  // Poll errors are dropped on purpose: what counts is whether both topics become fresh before the
  // wait gives up.
  return sim::test::eventually([&] {
    (void)feedback::poll_joint_states(fb.states);
    (void)feedback::poll_joint_diagnostics(fb.diagnostics);
    return feedback::all_joints_fresh(fb.states) && feedback::all_diagnostics_fresh(fb.diagnostics);
  });
}

// The 1.0f is the effort limit later read back on all 20 joints. 3.0f and 0.05f are kp and kd,
// which the healthy run repeats in its command so that the gains count as unchanged. The ten
// seconds are a deadline for the whole call.
std::expected<void, std::string> enable(Hand& h) {
  return configure_and_enable(*h.control, *h.fb, std::chrono::steady_clock::now() + 10s, 1.0f, 3.0f, 0.05f, kNever);
}

// After A was set, the last trigger is a disable or stop attempt.
bool ends_in_disable_attempt(const std::vector<std::string>& log) {
  // The empty check must come first, since back() on an empty vector is undefined. Matching by
  // prefix ignores whatever follows the trigger name in a log entry.
  return !log.empty() && (log.back().starts_with("motor_disable") || log.back().starts_with("emergency_stop"));
}

TEST(HandControl, AHealthyRunEnablesSendsDisablesConfirmsAndRestoresEveryParameter) {
  auto h = hand();
  ASSERT_TRUE(h.fb && fresh(*h.fb));
  // The values from before the run are kept so that the end of the test can compare the restored
  // hand with them. Asserting that the reads worked matters, because two failed reads could
  // otherwise compare equal.
  const auto modes = sdk::get_control_mode(*h.d->device);
  const auto limits = sdk::get_effort_limit(*h.d->device);
  const auto gains = sdk::get_mit_params(*h.d->device);
  ASSERT_TRUE(modes && limits && gains);

  ASSERT_TRUE(enable(h)) << enable(h).error();
  EXPECT_TRUE(h.sim->enabled());
  // The two flags answer different questions. disable_owed stays set until a disable or stop is
  // accepted, while maybe_enabled stays set until feedback shows the hand is no longer Enabled.
  // The escalation cases below pull them apart.
  EXPECT_TRUE(h.control->disable_owed && h.control->maybe_enabled);
  EXPECT_EQ(sdk::get_control_mode(*h.d->device), std::vector<std::uint8_t>(20, 1));
  EXPECT_EQ(sdk::get_effort_limit(*h.d->device), std::vector<float>(20, 1.0f));

  // A command far outside the table is clamped before it is sent; gains that did not change are not rewritten.
  HandJointCommand far;
  // The effort of 3.0 is three times the limit set by enable. A successful send alone would not
  // show the clamping; the out_of_limit_commands count of 0 after the shutdown does.
  far.position.fill(5.0);
  far.effort.fill(3.0);
  far.gains = HandJointCommand::Gains{};
  far.gains->kp.fill(3.0f);
  far.gains->kd.fill(0.05f);
  const auto latest = feedback::latest_joint_state(h.fb->states);
  EXPECT_TRUE(send_joint_command(*h.control, far, latest));
  // Gains are treated differently from positions: a negative kd is not clamped, the whole command
  // is refused.
  far.gains->kd.fill(-1.0);
  EXPECT_EQ(send_joint_command(*h.control, far, latest), std::unexpected(std::string("command contains invalid MIT gains")));

  // The shutdown unloads the joints, disables, waits for feedback to confirm it, and only then
  // writes the old parameters back.
  const ShutdownReport r = finish_with_feedback(*h.control, *h.fb);
  EXPECT_TRUE(is_safe_shutdown(r)) << (r.messages.empty() ? "" : r.messages.front());
  EXPECT_EQ(r.unload_commands_sent, 5u);
  EXPECT_TRUE(r.unload_done && r.disable_confirmed && r.released);
  EXPECT_TRUE(r.restore_issues.empty());
  EXPECT_FALSE(h.sim->enabled());
  EXPECT_EQ(h.sim->out_of_limit_commands(), 0u);
  EXPECT_EQ(sdk::get_control_mode(*h.d->device), modes);
  EXPECT_EQ(sdk::get_effort_limit(*h.d->device), limits);
  EXPECT_EQ(sdk::get_mit_params(*h.d->device), gains);
  // The exact log shows that faults are cleared before the enable, and that one accepted disable
  // was enough, with no repeat and no emergency stop.
  EXPECT_EQ(h.sim->trigger_log(), (std::vector<std::string>{"clear_fault", "motor_enable", "motor_disable"}));

  // The release guard finds nothing left to do.
  const ShutdownReport guard = release_guard(*h.control);
  EXPECT_TRUE(is_safe_shutdown(guard));
  EXPECT_EQ(release_guard_warning(guard), std::nullopt);
  // Still three entries, so the guard sent no second disable.
  EXPECT_EQ(h.sim->trigger_log().size(), 3u);
}

TEST(HandControl, AnEnabledHandIsTakenOverOnceAndIsRefusedByTheProofBefore) {
  auto h = hand({{"enabled-at-start", ""}});
  ASSERT_TRUE(h.fb);
  // Waits for an Enabled joint in the feedback rather than for freshness alone, since the refusal
  // below depends on the proof seeing that state.
  ASSERT_TRUE(sim::test::eventually([&] {
    (void)feedback::poll_joint_states(h.fb->states);
    (void)feedback::poll_joint_diagnostics(h.fb->diagnostics);
    return feedback::any_joint_enabled(h.fb->diagnostics);
  }));
  // The caller's phase text ends up inside the message, so the same proof can report which step it
  // was guarding.
  EXPECT_EQ(prove_disabled_frame(*h.control, *h.fb, kNever, "before configuration"),
            std::unexpected(std::string("refusing to proceed before configuration: the hand is already Enabled")));
  // The result is true when an enabled hand was disabled and false when there was none to take
  // over; failures travel as the error of the expected. Both flags are clear afterwards because
  // feedback has confirmed the disable.
  EXPECT_EQ(take_over_enabled_hand(*h.control, *h.fb, kNever), true);
  EXPECT_FALSE(h.control->disable_owed || h.control->maybe_enabled);
  EXPECT_EQ(take_over_enabled_hand(*h.control, *h.fb, kNever), false) << "nothing left to take over";
  EXPECT_TRUE(prove_disabled_frame(*h.control, *h.fb, kNever, "before configuration"));
}

TEST(HandControl, ProofFailures) {
  SCOPED_TRACE("topics that never share a sequence number: the 20/20 failure after the window");
  {
    auto a = hand();
    // Shifting the second hand's numbers by 100000 keeps the two topics from meeting on a common
    // sequence number during the short window.
    auto b = hand({{"seq", "offset:100000"}});
    ASSERT_TRUE(a.fb && fresh(*a.fb) && b.fb && fresh(*b.fb));
    // The subscriptions are moved out of both hands, which must outlive this object. They do,
    // because they are declared before it and so destroyed after it.
    Feedback mixed{std::move(a.fb->states), std::move(b.fb->diagnostics)};
    ASSERT_TRUE(fresh(mixed));
    // Within the time the unpaired queue takes to fill at the simulator's frame rate (it overflows in about
    // half a second, which is an error of its own).
    a.control->timing.proof_window = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = prove_disabled_frame(*a.control, mixed, kNever, "before enable");
    // The lower bound shows that the proof kept trying for its whole window instead of giving up
    // at the first unmatched frame.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_FALSE(r);
    // Both counts read 20/20 although the proof fails: each topic alone is complete and Disabled,
    // and only a shared sequence number is lacking.
    EXPECT_EQ(r.error(), "could not prove a fresh same-sequence 20/20 Disabled public frame before enable "
                         "(joint_states=20/20, joint_diagnostics=20/20)");
    EXPECT_FALSE(mixed.states.pairing || mixed.diagnostics.pairing) << "pairing off on every exit";
  }
  SCOPED_TRACE("a repeated sequence number during the proof");
  {
    auto h = hand();
    ASSERT_TRUE(h.fb && fresh(*h.fb));
    std::atomic<bool> stop = false;
    // No ASSERT may stand between here and the join: an early return would destroy a joinable
    // thread, which ends the whole program.
    std::thread repeat([&] {
      while (!stop) {
        h.sim->apply("seq", "repeat");
        std::this_thread::sleep_for(20ms);
      }
    });
    // A proof can win the race against a repeat (a loaded host may let it win several times): the repeats go on
    // until one proof meets one.
    auto r = prove_disabled_frame(*h.control, *h.fb, kNever, "before configuration");
    // Loops only while proofs succeed. If none meets a repeat within 20 seconds, r still holds a
    // value and the comparison after the join fails.
    for (const auto until = std::chrono::steady_clock::now() + 20s; r && std::chrono::steady_clock::now() < until;) {
      r = prove_disabled_frame(*h.control, *h.fb, kNever, "before configuration");
    }
    stop = true;
    repeat.join();
    EXPECT_EQ(r, std::unexpected(std::string("public feedback duplicated or reordered a frame before configuration")));
  }
  SCOPED_TRACE("cancelled");
  {
    auto h = hand();
    ASSERT_TRUE(h.fb);
    // The check says cancelled from the first time it is asked, and freshness was not awaited, so
    // cancellation has to win over missing feedback.
    EXPECT_EQ(prove_disabled_frame(*h.control, *h.fb, [] { return true; }, "before enable"),
              std::unexpected(std::string("cancelled before enable")));
  }
}

// A hand gone mid-run: the shutdown still tries the disable and the stops, and ends unsafe with its messages.
TEST(HandControl, ALostConnectionStillTriesTheDisableAndEndsUnsafe) {
  auto h = hand({}, sim::test::kShortGrantMs);  // the host finds the loss 400 ms after the device falls quiet
  ASSERT_TRUE(h.fb && fresh(*h.fb));
  ASSERT_TRUE(enable(h));
  h.d->sim->disconnect();
  // The messages below expect calls to fail with "Device disconnected", which needs the loss to be
  // noticed before the shutdown starts.
  ASSERT_TRUE(h.d->sim->wait_disconnected(10s));
  const ShutdownReport r = finish_with_feedback(*h.control, *h.fb);
  EXPECT_FALSE(is_safe_shutdown(r));
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_TRUE(r.messages[0].starts_with("unload send failed: ")) << r.messages[0];
  EXPECT_EQ(r.unload_commands_sent, 0u);
  // The error appears twice because the disable is tried two times before the emergency stop is
  // attempted.
  EXPECT_TRUE(r.messages[1].starts_with("disable failed (Device disconnected; Device disconnected); emergency stop "
                                        "failed ("))
      << r.messages[1];
  // No stop was accepted and no feedback confirmed one, so both flags stay set for a later
  // attempt.
  EXPECT_TRUE(h.control->disable_owed && h.control->maybe_enabled);
  // One issue for each written parameter: control mode, effort limit and MIT gains.
  EXPECT_EQ(r.restore_issues.size(), 3u);
}

TEST(HandControl, ReadBackToleranceAndAPriorNotRead) {
  // An effort limit read back 0.00005 off still counts as restored, while 0.0002 off is reported
  // for all 20 joints. A refused read of the gains does not stop the enable, but leaves no earlier
  // value to put back, so the issue is PriorNotRead rather than NotVerified.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> switches;
    std::vector<std::pair<std::string, RestoreIssueReason>> issues;
    std::size_t targets;
  } cases[] = {
      {"within the tolerance", {{"readback-offset", "effort_limit:0.00005"}}, {}, 0},
      {"past it", {{"readback-offset", "effort_limit:0.0002"}}, {{"effort_limit", RestoreIssueReason::NotVerified}}, 20},
      {"gains past it", {{"readback-offset", "mit_params:0.001"}}, {{"mit_params", RestoreIssueReason::NotVerified}}, 20},
      {"gains not read before", {{"refuse-get", "mit_params"}}, {{"mit_params", RestoreIssueReason::PriorNotRead}}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = hand(c.switches);
    ASSERT_TRUE(h.fb && fresh(*h.fb));
    ASSERT_TRUE(enable(h));
    const ShutdownReport r = finish_with_feedback(*h.control, *h.fb);
    // Restore issues do not make the shutdown unsafe: safety is about the hand being disabled, not
    // about its parameters.
    EXPECT_TRUE(is_safe_shutdown(r));
    // Has to be an ASSERT, because the loop indexes both lists by the same i.
    ASSERT_EQ(r.restore_issues.size(), c.issues.size());
    for (std::size_t i = 0; i < c.issues.size(); ++i) {
      EXPECT_EQ(r.restore_issues[i].param, c.issues[i].first);
      EXPECT_EQ(r.restore_issues[i].reason, c.issues[i].second);
      EXPECT_EQ(r.restore_issues[i].targets.size(), c.targets);
    }
  }
}


// A configuration that stops at a refused write: what the hand control never wrote, or wrote and the device
// refused without change, is neither restored nor reported; what it did write is put back.
TEST(HandControl, OnlyWrittenParametersAreRestoredOrReported) {
  const struct {
    const char* refused;
    std::string error;
  } cases[] = {
      {"control_mode", "failed to set MIT control mode: "},
      {"effort_limit", "failed to set effort limit: "},
      {"mit_params", "failed to set MIT gains: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    auto h = hand({{"refuse-set", c.refused}});
    ASSERT_TRUE(h.fb && fresh(*h.fb));
    const auto modes = sdk::get_control_mode(*h.d->device);
    const auto limits = sdk::get_effort_limit(*h.d->device);
    ASSERT_TRUE(modes && limits);
    // The result is kept because each call to enable runs the configuration again; asking once for
    // success and again for the error would change what is being tested.
    const auto enabled = enable(h);
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().starts_with(c.error)) << enabled.error();
    const ShutdownReport r = finish_with_feedback(*h.control, *h.fb);
    EXPECT_TRUE(is_safe_shutdown(r));
    // gtest evaluates the streamed part only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(r.restore_issues.empty()) << r.restore_issues.front().param;
    EXPECT_EQ(sdk::get_control_mode(*h.d->device), modes);
    EXPECT_EQ(sdk::get_effort_limit(*h.d->device), limits);
    EXPECT_FALSE(h.sim->enabled());
  }
}
// Follows the shutdown as it escalates from a disable, tried twice, to an emergency stop. The
// cases block it at different depths: the disables alone, the disables and the stop, and a disable
// that is acknowledged but has no effect, which only diagnostics can reveal.
TEST(HandControl, DisableEscalation) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> switches;
    std::vector<std::string> message_starts;
    bool safe_state_confirmed;  // B cleared by feedback
    bool owed_after;            // A still set
  } cases[] = {
      {"both disables refused", {{"refuse-disable", "2"}}, {"normal disable failed; emergency stop succeeded: "}, true,
       false},
      {"disables and stops refused",
       {{"refuse-disable", "2"}, {"refuse-estop", ""}},
       {"disable failed ("},
       false,
       true},
      {"a disable acknowledged that leaves the hand Enabled",
       {{"ack-disable-stay-enabled", ""}},
       {"did not observe 3 complete non-Enabled diagnostics frames",
        "emergency stop was required to obtain a non-Enabled feedback state",
        "emergency stop fallback used: disable acknowledgement was not confirmed by diagnostics"},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = hand();
    ASSERT_TRUE(h.fb && fresh(*h.fb));
    ASSERT_TRUE(enable(h));
    // Applied after the enable, so configuration runs undisturbed and only the shutdown meets the
    // faults.
    for (const auto& [name, value] : c.switches) ASSERT_EQ(h.sim->apply(name, value), "ok");
    const ShutdownReport r = finish_with_feedback(*h.control, *h.fb);
    ASSERT_EQ(r.messages.size(), c.message_starts.size()) << (r.messages.empty() ? "" : r.messages.back());
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
      EXPECT_TRUE(r.messages[i].starts_with(c.message_starts[i])) << r.messages[i];
    }
    // Even an emergency stop that worked does not count as a safe shutdown, so in all three cases
    // the restore is skipped.
    EXPECT_FALSE(is_safe_shutdown(r));
    EXPECT_EQ(r.disable_confirmed, c.safe_state_confirmed);
    EXPECT_EQ(h.control->maybe_enabled, !c.safe_state_confirmed);
    // In the last case the acknowledgement does not settle matters: diagnostics still show
    // Enabled, and the stop is what clears both flags. Only when disables and stops are all
    // refused does the debt remain.
    EXPECT_EQ(h.control->disable_owed, c.owed_after);
    EXPECT_EQ(h.sim->enabled(), !c.safe_state_confirmed);
    EXPECT_TRUE(ends_in_disable_attempt(h.sim->trigger_log()));
    ASSERT_EQ(r.restore_issues.size(), 3u);
    for (const auto& issue : r.restore_issues) {
      EXPECT_EQ(issue.reason, RestoreIssueReason::SkippedUnsafeShutdown);
      EXPECT_EQ(issue.targets.size(), 20u);
    }
    // The mode is still the 1 written by enable, which shows that SkippedUnsafeShutdown means no
    // write was tried, not that one failed.
    EXPECT_EQ(sdk::get_control_mode(*h.d->device), std::vector<std::uint8_t>(20, 1)) << "nothing written back";
    // The guard: nothing left after a confirmed state; otherwise it disables (the refusals are used up), still
    // cannot stop, and says the teardown is unverified.
    const ShutdownReport guard = release_guard(*h.control);
    EXPECT_EQ(release_guard_warning(guard),
              c.safe_state_confirmed ? std::nullopt : std::optional<std::string>("device teardown could not be verified"));
    // Holds for all three cases, including the one whose shutdown left the hand Enabled: there the
    // guard's own disable gets through.
    EXPECT_FALSE(h.sim->enabled());
  }
}

TEST(HandControl, ADestroyedHandControlStillDisables) {
  auto h = hand();
  ASSERT_TRUE(h.fb && fresh(*h.fb));
  ASSERT_TRUE(enable(h));
  // Only the control is destroyed, without finish_with_feedback. Its destructor has to send the
  // disable itself, and the simulator is asked directly whether that took effect.
  h.control.reset();
  EXPECT_FALSE(h.sim->enabled());
  EXPECT_TRUE(ends_in_disable_attempt(h.sim->trigger_log()));
}

TEST(HandControl, SendingWithoutArmingIsRefused) {
  auto h = hand();
  ASSERT_TRUE(h.fb && fresh(*h.fb));
  // Feedback is fresh and the command is a default one, so the refusal comes from enable not
  // having been called.
  EXPECT_EQ(send_joint_command(*h.control, {}, feedback::latest_joint_state(h.fb->states)),
            std::unexpected(std::string("hand control is not armed")));
}

}  // namespace
}  // namespace zarn::doctor::hand
