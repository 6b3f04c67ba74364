// The IMU-mount run's steps and attempts on scripted streams with a ManualClock: the events of a whole run, the
// time-out, a closed stream, a failed subscription, the attempts of a failing solver, a user who changes between
// attempts, a time jump, and cancellation while waiting and while solving.
#include <gtest/gtest.h>

#include <future>
#include <zarn/nlohmann_json.hpp>

#include "execute/calibrate_imu_mount/scripted_io.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/testkit/wait.hpp"

namespace zarn::sdk::calibrate_imu_mount::test {
namespace {

namespace log = rt::log;

// Wraps a text as the solver's error, for scripted solves to return through std::unexpected. The
// run puts its own prefix before it: "try 2" is reported as "identification failed: try 2".
algorithms::ImuMountError refused(std::string text) { return algorithms::ImuMountMessage{std::move(text)}; }

// Folds neighbouring events of the same state into one entry, so a test can compare the course of
// a run without knowing how many progress events each state sent. waiting_rest, waiting_rest,
// recording gives two entries, while a state that comes back later is listed again. An event
// without a state shows as "?".
std::vector<std::string> states(const std::vector<ExecutorFeedback>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto s = typed_fields_get_string(e, "state").value_or("?");
    if (out.empty() || out.back() != s) out.push_back(std::move(s));
  }
  return out;
}

using ImuMountAttempts = ScriptedRun;

// The request names one finger and leaves palm out, which defaults to true, so the run has two
// steps: index, then palm.
TEST_F(ImuMountAttempts, AWholeRunReportsEachStepAndSolvesWithTheGravityOfTheHand) {
  const auto r = run(params({{"fingers", typed_value_from_string("index")}, {"rho", typed_value_from_f64(0.6)}}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(states(events()), (std::vector<std::string>{"waiting_rest", "recording", "solving", "step_done",
                                                        "waiting_rest", "recording", "solving", "step_done"}));
  const auto first = events().front();
  // step_index counts the steps of this run from 0 and is not the finger's number: the index
  // finger is step 0 here, but finger 1 in its job below.
  EXPECT_EQ(typed_fields_get_u32(first, "step_index"), 0u);
  EXPECT_EQ(typed_fields_get_u32(first, "step_total"), 2u);
  EXPECT_EQ(typed_fields_get_string(first, "step_name"), "index");
  EXPECT_EQ(typed_fields_get_f64(first, "rest_elapsed"), 0.0);
  EXPECT_EQ(typed_fields_get_f64(first, "rest_target"), 3.0);
  // The last waiting_rest event belongs to the palm step, which asks for 2 s of rest where the
  // finger step asked for 3 s.
  EXPECT_EQ(typed_fields_get_f64(events_in("waiting_rest").back(), "rest_target"), 2.0);

  const auto recording = events_in("recording");
  ASSERT_GE(recording.size(), 3u);
  EXPECT_EQ(typed_fields_get_f64(recording.front(), "elapsed"), 0.0);
  EXPECT_EQ(typed_fields_get_u32(recording.front(), "phases"), 0u);
  // The rest that opened the recording already counts as trailing rest: elapsed starts at 0 while
  // trailing_rest_s starts near 3.
  EXPECT_NEAR(*typed_fields_get_f64(recording.front(), "trailing_rest_s"), 3.0, 0.01);
  EXPECT_GE(*typed_fields_get_f64(recording.back(), "trailing_rest_s"), 2.0);

  const auto solving = events_in("solving");
  ASSERT_EQ(solving.size(), 2u);
  const auto done = events_in("step_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(typed_fields_get_u32(done[0], "attempt"), 1u);
  EXPECT_EQ(typed_fields_get_f64(done[0], "grav_y"), 0.9);
  EXPECT_EQ(typed_fields_get_bool(done[0], "grav_weak"), true);
  EXPECT_EQ(typed_fields_get_u32(done[0], "rx_n"), UINT32_MAX);
  EXPECT_EQ(typed_fields_find(done[0].fields, "rx_n_kept"), nullptr);  // in the stored record only
  EXPECT_EQ(typed_fields_get_u32(done[1], "n_pairs"), 640u);
  EXPECT_EQ(typed_fields_get_f64(done[1], "swept_deg"), 812.5);

  const auto js = jobs();
  ASSERT_EQ(js.size(), 2u);
  // Fingers are numbered from 0 in the order thumb, index, middle, ring, pinky, which makes the
  // index finger 1.
  EXPECT_EQ(std::get<algorithms::ImuMountFingerJob>(js[0].kind).finger, 1u);
  EXPECT_EQ(js[0].grav_up_sign, -1.0);  // a right glove
  EXPECT_EQ(js[0].rho, 0.6);
  // The frame count told in the solving event must be the size of the very buffer handed to the
  // solver.
  EXPECT_EQ(js[0].imu->size(), *typed_fields_get_u32(solving[0], "imu_frames"));
  // A finger step hands over five EMF buffers, although only one finger is being calibrated.
  EXPECT_EQ(js[0].emf->size(), 5u);
  EXPECT_FALSE(js[0].emf->at(0).empty());
  EXPECT_TRUE(std::holds_alternative<algorithms::ImuMountPalmJob>(js[1].kind));
  // The palm job carries +1 even on this right glove; the sign of the hand side reaches the finger
  // job only.
  EXPECT_EQ(js[1].grav_up_sign, 1.0);

  // ordered_json keeps the keys in the order of the text, so the comparison below checks their
  // order too; plain nlohmann::json would sort them.
  const auto summary = nlohmann::ordered_json::parse(r->summary);
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sn", "sdk_user", "created", "steps_done", "quality", "store_keys"}));
  EXPECT_EQ(summary["sn"], kSerial);
  EXPECT_EQ(summary["sdk_user"], kUser);
  EXPECT_EQ(summary["created"], "2025-12-19T16:30:00Z");
  EXPECT_EQ(summary["steps_done"], nlohmann::ordered_json::parse(R"(["index","palm"])"));
  // The summary carries rx_n_kept, the field that the step_done event must leave out.
  EXPECT_EQ(summary["quality"]["index"]["rx_n_kept"], 1200);
  EXPECT_EQ(summary["quality"]["palm"]["used_per_finger"], nlohmann::ordered_json::parse("[160,160,160,160]"));
  EXPECT_EQ(summary["store_keys"], nlohmann::ordered_json::parse(
                                       R"(["imu_mount.index.r_dh_imu","imu_mount.index.r_rx_imu",
                                           "imu_mount.palm.b_palm_planted","imu_mount.meta"])"));
}

// Two cases cover the rule: a left glove gets +1 by its side, and a right glove, whose own sign
// would be -1, gets +1 because the request says so. The stored meta must name which of the two
// decided.
TEST_F(ImuMountAttempts, TheGravitySignFollowsTheHandSideUnlessTheRequestGivesIt) {
  struct Case {
    const char* side;
    std::optional<double> given;
    double sign;
    const char* rule;
  };
  for (const Case c : {Case{"left", std::nullopt, 1, "left: +1"}, Case{"right", 1.0, 1, "override"}}) {
    SCOPED_TRACE(c.side);
    hand_side = std::string(c.side);
    // The palm is switched off so that the last job is the thumb's. A palm job has +1 on a right
    // glove as well, and would hide a wrong finger sign.
    auto p = params({{"fingers", typed_value_from_string("thumb")}, {"palm", typed_value_from_bool(false)}});
    // The key is added only when the case has a value, because its mere presence with a number
    // turns the rule into "override".
    if (c.given) p.insert_or_assign("grav_up_sign", typed_value_from_f64(*c.given));
    const auto r = run(std::move(p));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(jobs().back().grav_up_sign, c.sign);
    const auto meta = nlohmann::json::parse(*store_->get_string("imu_mount.meta"));
    EXPECT_EQ(meta["grav_rule"], c.rule);
    EXPECT_EQ(meta["grav_up_sign"], c.sign);
  }
}

// A value that is neither side and a read that fails end the run with the same code, and only the
// text tells them apart. No event may have been sent by then, since the sign must be known before
// the first step starts.
TEST_F(ImuMountAttempts, TheHandSideMustBeReadAndBeLeftOrRight) {
  hand_side = std::string("up");
  expect_error(run({}), 0x4309, "unexpected hand_side value \"up\" (expected \"left\" or \"right\")");
  hand_side = std::unexpected(SdkError::operation_timeout());
  expect_error(run({}), 0x4309,
               "failed to GET hand_side from the glove: " + SdkError::operation_timeout().to_string());
  EXPECT_TRUE(events().empty());
}

// The time-out is measured on the ManualClock, so the run can wait through the whole scripted
// movement without timing out until the test moves the clock itself.
TEST_F(ImuMountAttempts, AWearerWhoNeverRestsTimesOut) {
  script = [](Feed& f, const std::string&, int) { f.move(1.0, 20.0); };
  const auto r = run(params({{"step_timeout_s", typed_value_from_f64(2.5)}}), [&] {
    // The clock may move only once the run is waiting. The advance equals the limit of 2.5 s, so
    // reaching the limit is enough to time out.
    ASSERT_TRUE(run_is_waiting());
    clock_->advance(2500ms);
  });
  // The limit is 2.5 s, but the text gives whole seconds and reads 2s.
  expect_error(r, 0x4301, "step 'thumb' timed out after 2s");
  EXPECT_TRUE(events_in("recording").empty());
  EXPECT_GT(events_in("waiting_rest").size(), 10u);
  // Under steady movement no rest builds up, so each waiting event must still report 0.
  for (const auto& e : events_in("waiting_rest")) EXPECT_EQ(typed_fields_get_f64(e, "rest_elapsed"), 0.0);
  EXPECT_EQ(store_->get("imu_mount.meta"), std::nullopt);
}

// Both failures name their cause in the text but differ in code: 0x4302 for a stream that ends
// during a step, 0x4306 for a topic that could not be subscribed.
TEST_F(ImuMountAttempts, AClosedStreamOrAFailedSubscriptionEndsTheRun) {
  // One second of rest is short of the 3 s a finger step needs, so the step is still waiting when
  // the stream ends.
  script = [](Feed& f, const std::string&, int) {
    f.rest(1.0, 1.0);
    f.end();
  };
  expect_error(run(params({{"fingers", typed_value_from_string("ring")}})), 0x4302, "stream closed during step 'ring'");

  open_failure = "emf_poses";
  expect_error(run(params({{"fingers", typed_value_from_string("ring")}})), 0x4306,
               "subscribe 'emf_poses': Path not found: emf_poses");
}

// The solver may refuse a step twice and still succeed on the third attempt, while a third refusal
// ends the run. The second half runs against the file saved by the first, to show that a failed
// run leaves it alone.
TEST_F(ImuMountAttempts, TwoFailedAttemptsThenASuccessAndThreeFailuresWriteNothing) {
  int calls = 0;
  solve = [&calls](const algorithms::ImuMountJob& job) -> ImuMountJobResult {
    // Calls 1 and 2 are refused and call 3 solves, which gives two step_failed events and a
    // step_done with attempt 3.
    if (++calls <= 2) return std::unexpected(refused(fmt::format("try {}", calls)));
    return solved(job);
  };
  log::Capture logs;
  const auto p = params({{"fingers", typed_value_from_string("middle")}, {"palm", typed_value_from_bool(false)}});
  ASSERT_TRUE(run(p));
  const auto failed = events_in("step_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(typed_fields_get_u32(failed[1], "attempt"), 2u);
  EXPECT_EQ(typed_fields_get_string(failed[1], "message"), "identification failed: try 2");
  EXPECT_EQ(typed_fields_get_u32(events_in("step_done").at(0), "attempt"), 3u);
  EXPECT_EQ(states(events()).front(), "waiting_rest");
  // Counting, where a mere search would do to find the text, also shows that the warning for an
  // attempt is logged once.
  EXPECT_EQ(logs.count(log::Level::Warn, kImuMountRunTarget,
                       "calibrate_imu_mount: step 'middle' attempt 1 failed: identification failed: try 1"),
            1u);

  const auto file = param_file(kUser, kSerial);
  const auto before = sdk::test::read_text(file);
  // Without this check, a file missing both before and after the second run would compare equal
  // and prove nothing.
  ASSERT_TRUE(before);
  solve = [](const algorithms::ImuMountJob&) -> ImuMountJobResult { return std::unexpected(refused("never")); };
  expect_error(run(p), 0x4304, "step 'middle' failed 3 times: identification failed: never");
  EXPECT_EQ(sdk::test::read_text(file), before);
}

// The user changes while the first attempt is being solved. The refusal is still reported as one
// step_failed event, and the run then ends with the user error instead of starting a second
// attempt.
TEST_F(ImuMountAttempts, AUserWhoChangesBetweenAttemptsEndsTheRun) {
  solve = [this](const algorithms::ImuMountJob&) -> ImuMountJobResult {
    store_->rebind("bob", {});
    return std::unexpected(refused("moved"));
  };
  expect_error(run(params({{"fingers", typed_value_from_string("index")}})), 0x4308,
               "Internal error: SDK user changed during operation: expected 'tester', current 'bob'");
  EXPECT_EQ(events_in("step_failed").size(), 1u);
}

// A gap in the IMU time makes the samples before it useless for the step, so they are dropped and
// the rest is gathered again. The first rest runs from 1 s for 2 s and the next starts at 9 s,
// which gives the jump of 6.0 s in the log.
TEST_F(ImuMountAttempts, ATimeJumpResetsTheStepAndWarnsOnce) {
  script = [](Feed& f, const std::string&, int) {
    f.rest(1.0, 2.0);
    f.imu(0.0, 40);  // no time: ignored
    f.rest(9.0, 10.0);
  };
  log::Capture logs;
  ASSERT_TRUE(run(params({{"fingers", typed_value_from_string("pinky")}, {"palm", typed_value_from_bool(false)}})));
  EXPECT_EQ(logs.count(log::Level::Warn, kImuMountRunTarget, "IMU timestamp jumped"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, kImuMountRunTarget,
                            "calibrate_imu_mount: IMU timestamp jumped 6.0s, step 'pinky' buffer reset"));
  const auto js = jobs();
  ASSERT_EQ(js.size(), 1u);
  // Both kinds of buffer must start after the jump; keeping the older EMF samples would pair them
  // with IMU data from another time.
  EXPECT_GE(js[0].imu->front().t, 9.0);
  EXPECT_GE(js[0].emf->at(0).front().t, 9.0);
}

// Cancelled after one second of rest, the run is still in its first wait, so no recording may have
// begun.
TEST_F(ImuMountAttempts, CancellationWhileWaitingEndsTheRunAtOnce) {
  script = [this](Feed& f, const std::string&, int) {
    f.rest(1.0, 1.0);
    token.cancel();
  };
  expect_error(run({}), 0x4103, "calibrate_imu_mount cancelled");
  EXPECT_TRUE(events_in("recording").empty());
}

// A solve that has started is not interrupted: the run waits for it, then drops its result. That
// wait also matters to the test, because the solver uses local variables by reference and must not
// outlive them.
TEST_F(ImuMountAttempts, CancellationWhileSolvingEndsTheRunOnceTheSolveHasEnded) {
  std::promise<void> release;
  // A shared future can be waited on more than once, so the solver would not break if it were
  // called again.
  auto released = release.get_future().share();
  std::atomic<bool> solving{false}, solve_ended{false};
  solve = [&](const algorithms::ImuMountJob& job) {
    solving = true;
    released.wait();
    solve_ended = true;
    return solved(job);
  };
  const auto r = run(params({{"fingers", typed_value_from_string("index")}}), [&] {
    EXPECT_TRUE(testkit::wait_until([&] { return solving.load(); }, 30s));
    token.cancel();
    // The solver blocks until release is set on the next line, so this holds at this point however
    // the threads are scheduled.
    EXPECT_FALSE(solve_ended);
    release.set_value();
  });
  // The solver returned a good result, yet the run ends as cancelled, with no step_done event and
  // nothing stored.
  expect_error(r, 0x4103, "calibrate_imu_mount cancelled");
  EXPECT_TRUE(solve_ended);
  EXPECT_TRUE(events_in("step_done").empty());
  EXPECT_EQ(store_->get("imu_mount.meta"), std::nullopt);
}

}  // namespace
}  // namespace zarn::sdk::calibrate_imu_mount::test
