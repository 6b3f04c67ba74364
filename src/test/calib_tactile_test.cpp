// `calib tactile` in process: the progress lines, the prompts' answers that need no keyboard, and runs against a
// simulated glove with an executor of the test's own that scripts feedback, prompts and results.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <zarn/nlohmann_json.hpp>

#include "commands/calib/tactile/cancellation.hpp"
#include "commands/calib/tactile/progress.hpp"
#include "commands/calib/tactile/prompt.hpp"
#include "commands/calib/tactile/prompt_key.hpp"
#include "commands/calib/tactile/tactile.hpp"
#include "sim_devices.hpp"
#include "zarn/sim/test_grants.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/execute/registry.hpp"

namespace zarn::cli::calib::tactile {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace sdk;

const std::string kRule(60, '=');
// The heading expected before each stage: an empty line, then the title between two rules of 60
// signs.
std::string header(const std::string& title) { return "\n" + kRule + "\n" + title + "\n" + kRule + "\n"; }

// The smallest feedback with a state; the tests add just the fields a case needs, so that missing
// fields are tested too.
ExecutorFeedback event(const std::string& state) {
  return typed_fields_with_string(typed_fields_new("calibrate_tactile"), "state", state);
}

TEST(TactileProgress, LinePerState) {
  // Both times are given, so the line shows what remains: 3.0 - 1.0 = 2.0s.
  auto collect = typed_fields_with_string(event("collect"), "step_name", "x");
  collect = typed_fields_with_f32(std::move(collect), "collect_elapsed", 1.0f);
  collect = typed_fields_with_f32(std::move(collect), "collect_target", 3.0f);
  collect = typed_fields_with_u32(std::move(collect), "frames_collected", 12);
  // No step name, so the text falls back to "current action". The elapsed 3.5s are past the target
  // of 3.0s, and the remainder is held at 0.0s instead of going to -0.5s.
  auto overdue = typed_fields_with_f32(event("collect"), "collect_elapsed", 3.5f);
  overdue = typed_fields_with_f32(std::move(overdue), "collect_target", 3.0f);
  overdue = typed_fields_with_u32(std::move(overdue), "frames_collected", 40);
  // A target without an elapsed time is the start of an action and gives the short line with the
  // name alone.
  auto started = typed_fields_with_f32(typed_fields_with_string(event("collect"), "step_name", "claw_curl"),
                                       "collect_target", 3.0f);
  // Epoch 0 opens the training stage, so the heading comes before the line. A train event without
  // an epoch is read as 0 and gets the heading as well.
  auto first_epoch = typed_fields_with_u32(typed_fields_with_u32(event("train"), "epoch", 0), "epoch_total", 60);
  // A later epoch has no heading: 60 - 7 leaves 53, and the loss is shown with four decimals only
  // because best_val is present.
  auto epoch = typed_fields_with_u32(typed_fields_with_u32(event("train"), "epoch", 7), "epoch_total", 60);
  epoch = typed_fields_with_f32(std::move(epoch), "best_val", 0.25f);
  // The epoch is past the total. The fields are unsigned, so a plain 60 - 61 would wrap to a huge
  // number; the expected remainder is 0.
  auto beyond = typed_fields_with_u32(typed_fields_with_u32(event("train"), "epoch", 61), "epoch_total", 60);
  // A name that would move the cursor is shown, not acted on.
  auto pose_ok = typed_fields_with_string(event("pose_ok"), "step_name", "claw\x1b[2J");
  pose_ok = typed_fields_with_u32(std::move(pose_ok), "frames_collected", 30);

  const std::pair<ExecutorFeedback, std::string> cases[] = {
      {collect, "Collecting x: 1.0s / 3.0s, 2.0s remaining, 12 frames\n"},
      {overdue, "Collecting current action: 3.5s / 3.0s, 0.0s remaining, 40 frames\n"},
      {started, "Collecting claw_curl...\n"},
      {pose_ok, "Collection complete for claw\\x1b[2J: 30 frames\n"},
      {event("pose_ok"), "Collection complete for current action: 0 frames\n"},
      {first_epoch, header("Training tactile model") + "Training model: epoch 0 / 60, 60 epochs remaining\n"},
      {event("train"), header("Training tactile model") + "Training model: epoch 0 / 0, 0 epochs remaining\n"},
      {epoch, "Training model: epoch 7 / 60, 53 epochs remaining, best validation loss 0.2500\n"},
      {beyond, "Training model: epoch 61 / 60, 0 epochs remaining\n"},
      {event("check"), header("Checking collected tactile data")},
      {event("verify"), header("Validating tactile model")},
      {event("install"), header("Installing tactile model")},
      {event("done"), header("Tactile calibration complete")},
      {event("stabilising"), ""},
      {typed_fields_new("calibrate_tactile"), ""},
  };
  // A state with no text of its own, and feedback with no state at all, give an empty text, so
  // nothing is printed for them.
  for (const auto& [e, text] : cases) EXPECT_EQ(tactile_progress_text(e), text);
}

TEST(TactilePrompt, APromptThatCannotBeReadAnswersAbort) {
  // Four ways to be unreadable: fields missing from pose_ready, text that is not JSON, a warning
  // that is a number where a text belongs, and a kind that is not known. The expected texts are
  // only the start of the message, as the parser's own words follow.
  const std::pair<ExecutorPrompt, std::string> cases[] = {
      {{"pose_ready", R"({"step_index":0,"step_total":4})"}, "invalid pose_ready prompt payload: "},
      {{"pose_review", "{nope"}, "invalid pose_review prompt payload: "},
      {{"pose_review", R"({"step_index":0,"step_total":4,"step_name":"x","paired_frames":3,"warnings":[1]})"},
       "invalid pose_review prompt payload: "},
      {{"shape_check", "{}"}, "unsupported tactile calibration prompt: shape_check"},
  };
  for (const auto& [prompt, cause] : cases) {
    testing::internal::CaptureStderr();
    rt::CancellationToken token;
    EXPECT_EQ(answer_tactile_prompt(prompt, token), PromptDecision::Abort) << prompt.kind;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Cannot read SDK tactile calibration prompt: " + cause)) << err;
    // The answer is Abort, yet the token stays untouched: giving up on a prompt is not the same as
    // the user cancelling the run.
    EXPECT_FALSE(token.is_cancelled());
  }
}

TEST(TactilePrompt, InstructionPerMotion) {
  EXPECT_EQ(motion_instruction("claw_curl"), "Curl all fingers into a claw and flex repeatedly.");
  EXPECT_EQ(motion_instruction("abduction"), "Spread and close the fingers repeatedly.");
  // A motion without an instruction of its own gets a general one, so a new action name still
  // tells the wearer something.
  EXPECT_EQ(motion_instruction("wave"), "Follow the named action with relaxed fingers and no squeezing.");
}

// ---- runs with the test's executor ----

constexpr const char* kResult =
    R"({"poses_collected":4,"frames_per_pose":{"claw_curl":31,"abduction":28},"epochs":12,"best_val_loss":0.25,)"
    R"("alive_taxels":90,"dead_pct":6.5,"installed":true})";

// Points HOME to a directory of its own while it lives, so that runs do not touch the user's
// files.
class ScopedHome {
 public:
  ScopedHome() {
    // Copied before HOME is changed, since setenv may invalidate the pointer. The directory's path
    // is a member initializer and so is ready before this body runs.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    // The error code keeps remove_all from throwing out of the destructor; a directory that was
    // never created is no error.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  // The process id separates test programs running at once, and the clock's count separates the
  // fixtures within one process.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("zarn-tactile-" + std::to_string(::getpid()) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::optional<std::string> old_;
};

// Runs the command against a simulated left glove. The order of the members matters: HOME is
// replaced before anything starts, and on the way out the runtime goes first, then the devices,
// which hold a plain pointer to the simulator, then the simulator.
class TactileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions o;
    o.identity.type = sim::DeviceType::Glove;
    o.identity.hand = sim::Handedness::Left;
    o.identity.sn = "ZG1J0071";
    o.discovery_port = 0;  // found by its serial number through a loopback scan
    o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
    auto s = sim::Simulator::start(std::move(o));
    // A fatal failure here skips the test's body, but TearDown still runs; that is why it checks
    // the runtime before shutting it down.
    ASSERT_TRUE(s) << s.error().message();
    sim_ = std::move(*s);
    devices_ = std::make_unique<test::SimDevices>(std::vector<sim::Simulator*>{sim_.get()});
    rt::RuntimeOptions options;
    options.workers = 2;
    runtime_ = *rt::Runtime::multi_thread(std::move(options));
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown(10s);
  }

  // What one run left behind: its result, which is an exit code or an error, and everything it
  // wrote to the two streams.
  struct Ended {
    CommandResult code;
    std::string out;
    std::string err;
  };
  // Runs the command to its end on the fixture's runtime with both streams captured. The arguments
  // are taken by value because the simulator's serial number is put in here; the tests leave sn
  // empty.
  Ended run(CalibrateArgs args, OutputMode mode = OutputMode::Human) {
    CommandEnv env;
    env.output_mode = mode;
    env.devices = &devices_->manager;
    args.sn = "ZG1J0071";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The coroutine refers to env and args through the lambda's captures, so the lambda is a named
    // local that lives until block_on returns; a temporary would be gone too early.
    auto body = [&]() -> asio::awaitable<CommandResult> { co_return run_calib_tactile(env, args); };
    CommandResult code = runtime_->block_on(body());
    // Both captures are ended on every path, also when the command failed, because gtest allows
    // only one capture per stream at a time.
    std::string out = testing::internal::GetCapturedStdout();
    return {std::move(code), std::move(out), testing::internal::GetCapturedStderr()};
  }

  ScopedHome home_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<test::SimDevices> devices_;
  rt::RuntimeHandle runtime_;
};

// The executors of the tests. Each is a coroutine of its own (its arguments live in its frame); what a test
// reads back comes through a pointer.
struct Seen {
  std::size_t params = 0;
  std::optional<double> sensitivity;
};

ExecuteRun completing(ExecutorContext ctx, Seen* seen) {
  // Recorded before the first feedback, so the test sees the parameters exactly as the command
  // passed them.
  seen->params = ctx.params.size();
  seen->sensitivity = param_as_f64(ctx.params, "sensitivity");
  auto collect = typed_fields_with_string(event("collect"), "step_name", "claw_curl");
  collect = typed_fields_with_f32(std::move(collect), "collect_elapsed", 1.0f);
  collect = typed_fields_with_f32(std::move(collect), "collect_target", 3.0f);
  collect = typed_fields_with_u32(std::move(collect), "frames_collected", 12);
  // The feedback hook may be absent, so it is tested before use. The two events make one
  // collecting line and the opening of the training stage, whose epoch is left out and so reads as
  // 0.
  if (ctx.feedback) {
    (*ctx.feedback)(collect);
    (*ctx.feedback)(typed_fields_with_u32(event("train"), "epoch_total", 12));
  }
  co_return ExecuteResponse::completed("calibrate_tactile", kResult);
}

// Ends at once with the given response or error, without feedback or prompts.
ExecuteRun ending_with(ExecutorContext, ExecuteResult result) { co_return result; }

// Presses Ctrl+C itself, then ends normally once it has seen the cancel, as a run that was about to end anyway.
ExecuteRun finishing_after_ctrl_c(ExecutorContext ctx) {
  ::kill(::getpid(), SIGINT);
  while (!ctx.cancel.is_cancelled()) co_await rt::sleep(10ms);
  co_return ExecuteResponse::completed("calibrate_tactile", kResult);
}

// Asks one "pose_ready" and stops as the real executor does when the answer is Abort.
ExecuteRun asking_once(ExecutorContext ctx) {
  // The hook blocks while it counts down or waits for a key, so it runs on a blocking thread;
  // called directly, it would hold up a worker of the runtime.
  auto answer = rt::spawn_blocking([hook = ctx.prompt] {
    return (*hook)({"pose_ready", R"({"step_index":0,"step_total":4,"step_name":"claw_curl","seconds_per_pose":2})"});
  });
  auto decided = co_await answer.join();
  if (decided && *decided == PromptDecision::Abort) {
    // kExecutorCancelled is the code by which the command tells a cancelled run from a failed one.
    co_return std::unexpected(SdkError::execute_error("calibrate_tactile", kExecutorCancelled, "aborted"));
  }
  co_return ExecuteResponse::completed("calibrate_tactile", kResult);
}

TEST_F(TactileRun, ProgressThenTheHumanReportWithSixColumns) {
  // Declared before the row, so that it outlives the executor that writes through its address.
  Seen seen;
  ScopedExecutorRow row("calibrate_tactile", [&](ExecutorContext ctx) { return completing(std::move(ctx), &seen); });
  const Ended r = run({.sn = {}, .seconds = 3.0f, .epochs = 12, .sensitivity = {}, .non_interactive = true});
  ASSERT_TRUE(r.code) << r.code.error().alternate();
  EXPECT_EQ(*r.code, 0);
  // No sensitivity was given, so it is left out instead of being sent as some default; the next
  // test gives one and counts four.
  EXPECT_EQ(seen.params, 3u);
  // The SDK's own records come before it in process.
  EXPECT_NE(r.err.find("Zarn Glove tactile calibration\n  device serial number: ZG1J0071\n"
                                "  operation: collect four guided actions, check data, train, and verify the model\n"
                                "  collection time per action: 3.0s\n  training epochs: 12\n  install model: true\n"
                                "  prompts: automatically accepted (--non-interactive)\n  abort: press Ctrl+C\n"),
            std::string::npos)
      << r.err;
  // The line and the heading come from the two events of the executor: 3.0 - 1.0 gives 2.0s, and
  // the 12 epochs are the total of the train event.
  EXPECT_NE(r.err.find("Collecting claw_curl: 1.0s / 3.0s, 2.0s remaining, 12 frames\n" +
                       header("Training tactile model") + "Training model: epoch 0 / 12"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.starts_with("Tactile calibration succeeded for Zarn Glove ZG1J0071\n")) << r.out;
  // Values are looked for in their printed form: the loss 0.25 as 0.2500 and the dead share 6.5 as
  // 6.5%.
  for (const char* cell : {"Poses", "Epochs", "Best Val Loss", "Alive Taxels", "Dead %", "Installed", "0.2500",
                           "6.5%", "claw_curl", "Frames"}) {
    EXPECT_NE(r.out.find(cell), std::string::npos) << cell << "\n" << r.out;
  }
  // The result has neither a model directory nor a verified count, so their columns are left out
  // rather than shown empty.
  EXPECT_EQ(r.out.find("Model Dir"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Verified Alive"), std::string::npos) << r.out;
}

TEST_F(TactileRun, SensitivityIsAFourthParameterAndJsonLinesIsTheReportAlone) {
  Seen seen;
  ScopedExecutorRow row("calibrate_tactile", [&](ExecutorContext ctx) { return completing(std::move(ctx), &seen); });
  const Ended r = run({.sn = {}, .seconds = 10.0f, .epochs = 60, .sensitivity = 1.5, .non_interactive = true},
                      OutputMode::Jsonl);
  ASSERT_TRUE(r.code) << r.code.error().alternate();
  EXPECT_EQ(seen.params, 4u);
  EXPECT_EQ(seen.sensitivity, 1.5);
  // One line break means one report and nothing else on standard output; progress in between would
  // break a reader that parses each line.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Json report = Json::parse(r.out);
  EXPECT_EQ(report["success"], true);
  EXPECT_EQ(report["sn"], "ZG1J0071");
  // The JSON report keeps the key with null where the human table drops the column.
  EXPECT_TRUE(report["model_dir"].is_null());
  // The banner is still printed in this mode, but to standard error.
  EXPECT_NE(r.err.find("  collection time per action: 10.0s\n"), std::string::npos) << r.err;
}

TEST_F(TactileRun, OutcomesThatAreErrors) {
  struct Case {
    ExecuteResult result;
    ErrorKind kind;
    std::string text;
  };
  // In order: a result whose loss is null, a completion with no data, an ordinary failure, and a
  // cancel, which alone has an error kind of its own. The texts are beginnings, as details may
  // follow.
  const Case cases[] = {
      {ExecuteResponse::completed("calibrate_tactile",
                                  R"({"poses_collected":4,"frames_per_pose":{},"epochs":1,"best_val_loss":null,)"
                                  R"("alive_taxels":9,"dead_pct":0,"installed":true})"),
       ErrorKind::Other, "SDK returned invalid tactile calibration data: "},
      {ExecuteResponse::completed("calibrate_tactile", ""), ErrorKind::Other,
       "SDK tactile calibration completed without result data"},
      {std::unexpected(SdkError::execute_error("calibrate_tactile", 0x4101, "dataset check failed")),
       ErrorKind::Other, "tactile calibration failed: "},
      {std::unexpected(SdkError::execute_error("calibrate_tactile", kExecutorCancelled, "cancelled")),
       ErrorKind::TactileCalibrationCancelled, "tactile calibration cancelled"},
  };
  for (const Case& c : cases) {
    // The result is copied into each coroutine, so the table can stay constant and the run owns
    // what it returns.
    ScopedExecutorRow row("calibrate_tactile", [&](ExecutorContext ctx) { return ending_with(std::move(ctx), c.result); });
    const Ended r = run({.sn = {}, .seconds = 1.0f, .epochs = 1, .sensitivity = {}, .non_interactive = true});
    ASSERT_FALSE(r.code) << c.text;
    EXPECT_EQ(r.code.error().kind(), c.kind);
    EXPECT_TRUE(r.code.error().alternate().starts_with(c.text)) << r.code.error().alternate();
    // In the human mode a failed run prints no report; the error goes back to the caller.
    EXPECT_EQ(r.out, "");
  }
}

// A Ctrl+C key at a prompt (as the prompt answers it), then an executor slow to stop: the key was the first press,
// so the second one ends the process at once with 130.
ExecuteRun a_ctrl_c_key_then_slow(ExecutorContext ctx) {
  // Pressing the key is done on a blocking thread, as a real prompt would do it, while this
  // coroutine waits for the answer.
  auto pressed = rt::spawn_blocking([] { return press_ctrl_c_for_the_run(); });
  auto taken = co_await pressed.join();
  if (!taken || !*taken) std::_Exit(3);  // the run's cancelling stage never took the key
  // Each stage that goes wrong has its own exit code, so the failed death test tells which one it
  // was. _Exit leaves at once, without destructors that could wait for the run.
  if (!ctx.cancel.is_cancelled()) std::_Exit(4);
  ::kill(::getpid(), SIGINT);
  co_await rt::sleep(60s);  // a stop that takes its time
  co_return ExecuteResponse::completed("calibrate_tactile", kResult);
}

TEST_F(TactileRun, ACtrlCKeyIsTheFirstPressAndASecondPressEndsAtOnce) {
  // The fixture has already started threads, and a plain fork carries over only the calling one.
  // The threadsafe style starts the test program anew for the child, which then builds its own
  // fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedExecutorRow row("calibrate_tactile", a_ctrl_c_key_then_slow);
        (void)run({.sn = {}, .seconds = 1.0f, .epochs = 1, .sensitivity = {}, .non_interactive = true});
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(130), "");  // 3, 4 or 5 when the key was not the first press or nothing ended
}

TEST_F(TactileRun, OneCtrlCThenANormalEndStillReports) {
  // The signal is sent from within the run, so the command's handler is in place by then, and the
  // executor waits until the cancel has reached it.
  ScopedExecutorRow row("calibrate_tactile", finishing_after_ctrl_c);
  const Ended r = run({.sn = {}, .seconds = 1.0f, .epochs = 1, .sensitivity = {}, .non_interactive = true});
  ASSERT_TRUE(r.code) << r.code.error().alternate();
  // A cancel is a request: a run that completes all the same keeps its result, and the command
  // ends with 0 instead of 130.
  EXPECT_EQ(*r.code, 0);
  EXPECT_NE(r.err.find("\n\nCancelling tactile calibration; waiting for the SDK to finish safely...\n"
                       "  press Ctrl+C again to exit without waiting for the SDK\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.starts_with("Tactile calibration succeeded for Zarn Glove ZG1J0071\n")) << r.out;
}

// A run that would prompt without a terminal is refused before the glove is connected, in every mode, as a usage
// error that the front end reports (in the JSON modes its error object, with argv).
TEST_F(TactileRun, PromptsWithoutATerminalAreRefusedBeforeConnecting) {
  // With a terminal the command would accept the run and wait for a key, so the case can only be
  // tested without one.
  if (::isatty(STDIN_FILENO) == 1) GTEST_SKIP() << "standard input is a terminal here";
  // This executor would ask a prompt if it ran; the empty output below shows that the command
  // stopped before that.
  ScopedExecutorRow row("calibrate_tactile", asking_once);
  for (const OutputMode mode : {OutputMode::Human, OutputMode::Json, OutputMode::Jsonl}) {
    const Ended r = run({.sn = {}, .seconds = 2.0f, .epochs = 1, .sensitivity = {}, .non_interactive = false}, mode);
    ASSERT_FALSE(r.code);
    EXPECT_EQ(r.code.error().kind(), ErrorKind::Usage);
    EXPECT_EQ(r.code.error().message(), std::string(kPromptsNeedTerminal));
    EXPECT_EQ(r.err, "") << "nothing of the run: no banner, no action";
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TactileRun, InTheJsonModesEveryFailureEndsWithItsRecordOnStdout) {
  // The same errors as in the human mode, each with the exit code expected: 130 for the cancel and
  // 1 for the failure.
  const std::pair<ExecuteResult, int> cases[] = {
      {std::unexpected(SdkError::execute_error("calibrate_tactile", kExecutorCancelled, "cancelled")), 130},
      {std::unexpected(SdkError::execute_error("calibrate_tactile", 0x4101, "dataset check failed")), 1},
  };
  for (const auto& [result, code] : cases) {
    ScopedExecutorRow row("calibrate_tactile", [&](ExecutorContext ctx) { return ending_with(std::move(ctx), result); });
    const Ended r = run({.sn = {}, .seconds = 1.0f, .epochs = 1, .sensitivity = {}, .non_interactive = true},
                        OutputMode::Jsonl);
    // Here the failure comes back as an exit code and not as an error: the command has already
    // written the record, and an error would have the caller report it again.
    ASSERT_TRUE(r.code) << r.code.error().alternate();
    EXPECT_EQ(*r.code, code);
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // The code inside the record has to agree with the exit code of the process.
    EXPECT_EQ(Json::parse(r.out)["error"]["code"], code) << r.out;
  }
}

// Unattended, the wearer is still told each motion and counted down to its recording.
TEST_F(TactileRun, UnattendedPromptsAnnounceTheMotionAndCountDown) {
  ScopedExecutorRow row("calibrate_tactile", asking_once);
  const Ended r = run({.sn = {}, .seconds = 2.0f, .epochs = 1, .sensitivity = {}, .non_interactive = true});
  ASSERT_TRUE(r.code) << r.code.error().alternate();
  EXPECT_EQ(*r.code, 0);
  // The index in the prompt starts at 0, so step 0 of 4 is shown as 1 / 4; its seconds_per_pose of
  // 2 becomes 2.0s.
  const auto told = r.err.find(header("Action 1 / 4: claw_curl") + "Curl all fingers into a claw and flex repeatedly.\n"
                                "This action will be collected for 2.0s.\nRecording starts in 3s...\n");
  ASSERT_NE(told, std::string::npos) << r.err;
  // The SDK's own records may come between the lines.
  const auto two = r.err.find("Recording starts in 2s...\n", told);
  EXPECT_NE(two, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Recording starts in 1s...\n", two), std::string::npos) << r.err;
  // Nobody is there to press a key, so the text must not ask for one.
  EXPECT_EQ(r.err.find("Press Enter"), std::string::npos) << r.err;
}

TEST(TactilePrompt, AnUnattendedCountDownStopsAtTheCancel) {
  rt::CancellationToken token;
  // Cancelled before the call, so the answer has to come without waiting: if the cancel were not
  // looked at, the count-down of 60 seconds would hold up the test.
  token.cancel();
  testing::internal::CaptureStderr();
  const ExecutorPrompt ready{"pose_ready",
                             R"({"step_index":1,"step_total":4,"step_name":"abduction","seconds_per_pose":2})"};
  EXPECT_EQ(announce_tactile_prompt(ready, token, std::chrono::seconds(60)), PromptDecision::Abort);
  const std::string err = testing::internal::GetCapturedStderr();
  // The instruction is printed even so, which shows that the announcement comes before the first
  // look at the token.
  EXPECT_NE(err.find("Spread and close the fingers repeatedly.\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace zarn::cli::calib::tactile
