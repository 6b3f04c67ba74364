// The steps around one command, with stand-in command bodies: exit codes, the error report, the SDK clean-up
// warnings and what the end record carries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <zarn/nlohmann_json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

#include "app/invocation.hpp"
#include "app/startup_check.hpp"
#include "test_support.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli {
namespace invocation_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Runs a command through run_invocation with a hook as its body, then looks at the exit code,
// standard error and the event log. Each test object has its own log directory, handed over
// through the environment, so tests do not see each other's records.
class Invocation : public testing::Test {
 protected:
  // Must happen before the invocation, which writes its records below ZARN_LOGS_DIR. The final 1
  // overwrites a value already in the environment.
  void SetUp() override {
    setenv("ZARN_LOGS_DIR", logs_.c_str(), 1);
    setenv("ZARN_TELEMETRY_DISABLE", "1", 1);
  }
  void TearDown() override {
    unsetenv("ZARN_LOGS_DIR");
    unsetenv("ZARN_TELEMETRY_DISABLE");
    // Also fine when the directory was never created, as in the sub test: remove_all does not
    // treat a missing path as an error.
    fs::remove_all(logs_);
  }

  // What one invocation left behind: its exit code, all it wrote to standard error, and the log
  // lines parsed as JSON.
  struct Run {
    ExitCode code;
    std::string err;
    std::vector<Json> records;
  };

  // Drives the coroutine to its end on the runtime and only then reads the log. It does not clear
  // the directory, so a test that calls it repeatedly must do that itself or it will see older
  // records as well.
  Run run(const Commands& command, OutputMode mode, InvocationHooks hooks, const std::string& line = "doctor") {
    const auto args = test::argv_of(line);
    testing::internal::CaptureStderr();
    const ExitCode code = runtime_->block_on(run_invocation(command, mode, args, hooks));
    Run r{code, testing::internal::GetCapturedStderr(), {}};
    // A command that logs nothing leaves no directory, and iterating over a missing one would
    // throw.
    if (fs::is_directory(logs_)) {
      for (const auto& file : fs::directory_iterator(logs_)) {
        std::ifstream in(file.path());
        // One record per line. A line that is not valid JSON throws here and fails the test. The
        // ordered JSON type keeps the keys as written, which the dump comparisons below depend on.
        for (std::string l; std::getline(in, l);) r.records.push_back(Json::parse(l));
      }
    }
    return r;
  }

  // The lambda holds its own copy of the error, so the hooks remain valid after this function
  // returns.
  static InvocationHooks failing_with(Error e) {
    return {.run = [e](CommandEnv&, const Commands&) -> CommandResult { return std::unexpected(e); }};
  }

  // Process id plus a random number, so parallel or repeated runs do not share a directory.
  fs::path logs_ = fs::temp_directory_path() /
                   ("zarn-invocation-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::multi_thread().value();
};

TEST_F(Invocation, ErrorKindsDecideCodeHintAndEndRecord) {
  // An error and an output mode, with the exit code, the start of the report and the presence of
  // the reinstall hint that must follow.
  struct Case {
    Error error;
    OutputMode mode;
    ExitCode code;
    std::string err;  // the start of standard error
    bool hint;
  };
  // Usage errors exit with 2, cancelled or aborted choices with 9, a cancelled tactile calibration
  // with 130, and DoctorParamError with the code it carries, here 7. Other errors exit with 1, and
  // only these show the hint, and only in human mode. The tactile cancellation prints the same
  // plain line in both modes tried.
  const Case cases[] = {
      {Error(UsageError{"bad input"}).context("while reading"), OutputMode::Human, 2, "error: while reading: bad input\n",
       false},
      {Error(SelectionCancelled{}), OutputMode::Human, 9, "error: device selection cancelled\n", false},
      {Error(SelectionCancelled{}), OutputMode::Jsonl, 9, R"({"error":{"argv":["zarn","doctor"],)", false},
      {Error(DoctorAborted{}), OutputMode::Human, 9, "error: operation aborted by operator\n", false},
      {Error(TactileCalibrationCancelled{}), OutputMode::Human, 130, "tactile calibration cancelled\n", false},
      {Error(TactileCalibrationCancelled{}), OutputMode::Jsonl, 130, "tactile calibration cancelled\n", false},
      {Error(DoctorParamError{"no such item", 7}), OutputMode::Human, 7, "error: no such item\n", false},
      {Error::caused_by("scan failed", Error("socket closed")), OutputMode::Human, 1,
       "error: scan failed: socket closed\n", true},
      {Error::caused_by("scan failed", Error("socket closed")), OutputMode::Json, 1, "{\n  \"error\": {", false},
  };
  for (const auto& c : cases) {
    // Leaves just this case's records, so that the count of two below holds on every pass.
    fs::remove_all(logs_);
    const Run r = run(DoctorArgs{}, c.mode, failing_with(c.error));
    EXPECT_EQ(r.code, c.code) << c.error.alternate();
    // rfind from position 0 tests for a prefix; what follows it, such as the hint, is not
    // compared.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("hint: if the CLI or its skills look broken, reinstall with:") != std::string::npos, c.hint)
        << r.err;
    // A start and an end record. This has to stop the test on failure, since the lines below index
    // the second one.
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[1]["command"]["exit_code"], c.code);
    // The log takes the full error chain whatever the output mode, so the JSON cases expect the
    // same text here as the human ones.
    EXPECT_EQ(r.records[1]["command"]["error"], c.error.alternate());
  }
}

TEST_F(Invocation, ACommandsOwnCodeAndWhatItRecorded) {
  // The body records a device and an outcome through the context and then returns 130 as a value,
  // not as an error. That is why standard error stays empty and the end record has a code but no
  // error key.
  const InvocationHooks hooks{.run = [](CommandEnv& env, const Commands&) -> CommandResult {
    oplog::set_operation_device(*env.context, "ZH2A0001", "zarn_hand_2");
    oplog::set_operation_outcome(*env.context, "rollback", {{"to", Json("1.2.0")}});
    return ExitCode{130};
  }};
  const Run r = run(UpgradeArgs{}, OutputMode::Human, hooks, "upgrade rollback --sn ZH2A0001");
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.records.size(), 2u);
  const Json& end = r.records[1];
  EXPECT_FALSE(end["command"].contains("error"));
  EXPECT_EQ(end["device"].dump(), R"({"sn":"ZH2A0001","device_type":"zarn_hand_2"})");
  // The outcome's name becomes op and its extra fields follow in the same object.
  EXPECT_EQ(end["event"].dump(), R"({"op":"rollback","to":"1.2.0"})");
}

TEST_F(Invocation, SubLeavesTheEventLogAlone) {
  // The command fails, so the exit code still has to come through although no start or end record
  // is written and not even the directory is made.
  const Run r = run(SubArgs{.topic = "t"}, OutputMode::Human, failing_with(Error(UsageError{"x"})), "sub t");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.records.empty());
  EXPECT_FALSE(fs::exists(logs_));
}

// Clean-up failures are warnings, printed before the error report, and change nothing.
TEST_F(Invocation, SdkCleanupFailuresAreWarnings) {
  struct FailingCleanup : SdkCleanup {
    std::vector<Error> close_all() override {
      return {Error::caused_by("failed to disconnect ZG1A", Error("timed out")), Error("device clean-up failed")};
    }
  };
  InvocationHooks hooks = failing_with(Error(UsageError{"bad"}));
  // The hook is a factory that hands over ownership of a new clean-up object.
  hooks.cleanup = [] { return std::make_unique<FailingCleanup>(); };
  const Run r = run(DevicesArgs{}, OutputMode::Human, hooks, "devices");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "warning: failed to disconnect ZG1A: timed out\n"
            "warning: device clean-up failed\n"
            "error: bad\n");
  // The end record names the command's own error; the two clean-up failures appear only on
  // standard error.
  EXPECT_EQ(r.records[1]["command"]["error"], "bad");
}

// The dispatcher waits for a slow refresh only up to its limit, and not at all for one that has ended.
TEST(StartupCheckWait, BoundedByTheLimit) {
  auto runtime = rt::Runtime::multi_thread().value();
  using namespace std::chrono_literals;
  EXPECT_FALSE(startup_update_check(OutputMode::Json).has_value());  // the JSON modes touch nothing

  // slow_tx stays in scope and sends nothing, so only the limit can end this wait.
  auto [slow_tx, slow_rx] = rt::oneshot::channel<StartupCheckEnded>();
  const auto started = std::chrono::steady_clock::now();
  runtime->block_on(await_update_refresh(std::move(slow_rx), 100ms));
  // Only the lower bound is checked, as a loaded machine may take longer. The steady clock is not
  // affected by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  auto [tx, rx] = rt::oneshot::channel<StartupCheckEnded>();
  // Sent before the wait begins, so the result is already there and the 60 s limit must not
  // matter.
  ASSERT_TRUE(std::move(tx).send({}).has_value());
  runtime->block_on(await_update_refresh(std::move(rx), 60s));  // returns at once, or the test times out
  // No refresh was started, so there is nothing to wait for.
  runtime->block_on(await_update_refresh(std::nullopt, 60s));
}

// A refresh slower than the wait is stopped and joined there: left running, it would outlive the command.
TEST(StartupCheckWait, ASlowRefreshIsStoppedAndJoined) {
  auto runtime = rt::Runtime::multi_thread().value();
  using namespace std::chrono_literals;
  auto [tx, rx] = rt::oneshot::channel<StartupCheckEnded>();
  std::atomic<bool> ended{false};
  // Stands in for a refresh that ends only on request. The lambda is mutable because sending moves
  // out of the captured tx.
  std::jthread worker([&ended, tx = std::move(tx)](std::stop_token stop) mutable {
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait can end only through the stop token. Without a
    // stop request the thread would hang, and so would joining it.
    woken.wait(lock, stop, [] { return false; });
    ended = true;
    (void)std::move(tx).send({});
  });
  // The receiver and the thread are both handed over, which lets the callee request the stop and
  // join once 100 ms have passed.
  runtime->block_on(await_update_refresh(UpdateRefresh(std::move(rx), std::move(worker)), 100ms));
  // Checked right after the call returns: the worker sets the flag only after it has been stopped.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace invocation_test
}  // namespace zarn::cli
