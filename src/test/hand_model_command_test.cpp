// `calib hand-model` in process: the summary text, and runs against a simulated glove with an executor of the
// test's own in place of the real one, for what the real one never does (ignore a cancel, finish just after it).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <zarn/nlohmann_json.hpp>

#include "commands/calib/hand_model/hand_model.hpp"
#include "commands/calib/hand_model/summary.hpp"
#include "forwarding_manager.hpp"
#include "infra/process_exit.hpp"
#include "sim_devices.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/execute/registry.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// An environment variable for the life of the object (TZ is re-read).
class ScopedEnv {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the environment changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  // Puts the old value back, or removes the variable if there was none. The second tzset makes the
  // C library drop the zone set for the test.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
    ::tzset();
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  // Empty when the variable was not set at all, which is a different state from being set to an
  // empty string.
  std::optional<std::string> old_;
};

sdk::UserInfo ann() { return {.user_id = "u_1", .display_name = "ann"}; }

// A 2048-byte file, which the summary shows as "2.0 KB", with a fixed modification time so that
// the expected text can be written out in full.
infra::FileArtifact stored(std::string path) {
  // 2026-03-01 06:05 UTC.
  return {.path = std::move(path), .size = 2048,
          .modified = infra::FileTime(std::chrono::seconds(1772345100))};
}

TEST(HandModelSummary, Text) {
  const ScopedEnv tz("TZ", "UTC");
  struct Case {
    const char* name;
    const char* result;
    std::optional<infra::FileArtifact> file;
    std::string text;
  };
  // The path shown is that of the file artifact: the second case has no calibrated_urdf in its
  // result and still shows one. Without an artifact the URDF line says Unavailable, and without a
  // modification time the brackets hold only the size.
  const std::vector<Case> cases = {
      {"the result's path", R"({"handedness":"left","calibrated_urdf":"/u/models/left_hand.urdf"})",
       stored("/u/models/left_hand.urdf"),
       "\n• User: ann\n• Handedness: Left Hand\n• URDF Result: /u/models/left_hand.urdf (2.0 KB, 2026-03-01 06:05 UTC)"},
      {"the stored model's path", R"({"handedness":"right"})", stored("/u/models/right_hand.urdf"),
       "\n• User: ann\n• Handedness: Right Hand\n• URDF Result: /u/models/right_hand.urdf (2.0 KB, 2026-03-01 06:05 UTC)"},
      {"no file", R"({"handedness":"sideways"})", std::nullopt,
       "\n• User: ann\n• Handedness: Unknown\n• URDF Result: Unavailable"},
      {"no modification time", R"({"handedness":"left","calibrated_urdf":"/a.urdf"})",
       infra::FileArtifact{.path = "/a.urdf", .size = 10, .modified = std::nullopt},
       "\n• User: ann\n• Handedness: Left Hand\n• URDF Result: /a.urdf (10 B)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calibration_summary_text(ann(), Json::parse(c.result), c.file, false), c.text) << c.name;
  }
}

TEST(HandModelSummary, LocalTimeWithItsOffset) {
  // A POSIX TZ offset counts west of UTC as positive, so the signs look reversed: XST-8 is eight
  // hours ahead and 06:05 becomes 14:05, while XST3:30 is behind and gives 02:35. The third zone
  // adds 20 min 15 s, so the time is 06:25:15, shown as 06:25, and the seconds appear only in the
  // offset.
  const std::pair<const char*, const char*> cases[] = {{"XST-8", "2026-03-01 14:05 UTC+08:00"},
                                                       {"XST3:30", "2026-03-01 02:35 UTC-03:30"},
                                                       {"XST-0:20:15", "2026-03-01 06:25 UTC+00:20:15"}};
  for (const auto& [zone, time] : cases) {
    // Scoped to the loop body, so TZ is restored before the next zone is set.
    const ScopedEnv tz("TZ", zone);
    EXPECT_EQ(calibration_summary_text(ann(), Json::parse(R"({"handedness":"left"})"), stored("/m.urdf"), false),
              std::string("\n• User: ann\n• Handedness: Left Hand\n• URDF Result: /m.urdf (2.0 KB, ") + time + ")")
        << zone;
  }
}

TEST(HandModelSummary, DecodesOnlyAnObject) {
  using R = sdk::ExecuteResponse;
  struct Case {
    sdk::ExecuteResult result;
    // nullopt means the decode must succeed.
    std::optional<HandModelErrorKind> kind;
    // An empty message is not compared. The execution error case uses this: only its kind is
    // checked.
    std::string message;
  };
  const std::vector<Case> cases = {
      {R::completed("calibrate", R"({"a":1})"), std::nullopt, ""},
      {R::completed("calibrate", ""), HandModelErrorKind::ResultDecode, "calibrate returned no result data"},
      {R::acknowledged("calibrate"), HandModelErrorKind::ResultDecode, "calibrate returned no result data"},
      {R::completed("calibrate", "[1]"), HandModelErrorKind::ResultDecode, "calibrate result data is not a JSON object"},
      {std::unexpected(sdk::SdkError::execute_error("calibrate", 0x4101, "Pose 'pinch_ring' timed out after 120s")),
       HandModelErrorKind::Execution, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_calibrate_result(c.result);
    ASSERT_EQ(decoded.has_value(), !c.kind) << c.message;
    // error() may not be called on an expected that holds a value, so the successful case stops
    // here.
    if (!c.kind) continue;
    EXPECT_EQ(decoded.error().kind, *c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
  // The rest of this message depends on the parser, so only the fixed prefix is checked.
  auto bad = decode_calibrate_result(R::completed("calibrate", "{nope"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("failed to decode calibrate result: ")) << bad.error().message;
}

// ---- runs with the test's executor ----

class HandModelRun : public ::testing::Test {
 protected:
  // HOME already points at the temporary directory when this runs, because home_ is set while the
  // fixture is constructed. Ann is created and made current here, so each test starts with her as
  // the SDK user.
  void SetUp() override {
    sim::SimOptions o;
    o.identity.type = sim::DeviceType::Glove;
    o.identity.hand = sim::Handedness::Left;
    o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
    auto s = sim::Simulator::start(std::move(o));
    // A failed ASSERT leaves SetUp early and gtest still calls TearDown, which is why TearDown
    // tests runtime_ for null.
    ASSERT_TRUE(s) << s.error().message();
    sim_ = std::move(*s);
    devices_ = std::make_unique<test::SimDevices>(std::vector<sim::Simulator*>{sim_.get()});
    auto user = sdk::create_user("ann", std::nullopt, std::nullopt);
    ASSERT_TRUE(user) << user.error().to_string();
    ann_id_ = user->user_id;
    ASSERT_TRUE(sdk::switch_user(ann_id_));
    rt::RuntimeOptions options;
    options.workers = 2;
    runtime_ = *rt::Runtime::multi_thread(std::move(options));
  }
  void TearDown() override {
    // The runtime stops first, while the simulator and the manager still exist; they are destroyed
    // with the fixture, after TearDown. The 10 s limit is longer than the 9 s sleep of
    // ignoring_cancel, the one executor here that can outlive its run.
    if (runtime_) runtime_->shutdown(10s);
    std::error_code ec;
    // The error_code overload does not throw when the directory is missing or cannot be removed.
    std::filesystem::remove_all(home_dir_, ec);
  }

  struct Ended {
    CommandResult code;
    std::string out;
    std::chrono::steady_clock::duration took;
    std::string err = {};
  };
  // Runs the command once against the simulated glove and returns its result, both output streams
  // and the time it took. A test can pass its own manager to step in during the connect; otherwise
  // the fixture's manager is used.
  Ended run(std::uint64_t timeout_s, OutputMode mode = OutputMode::Json, device::DeviceManager* manager = nullptr) {
    CommandEnv env;
    env.output_mode = mode;
    env.devices = manager != nullptr ? manager : &devices_->manager;
    const IkArgs args{.target = {.sn = std::nullopt, .address = sim_->udp_address(), .handedness = std::nullopt},
                      .timeout_s = timeout_s};
    // gtest allows one capture per stream at a time, so both must be collected before run can be
    // called again, as the two-mode test does.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    // The coroutine reaches env and args through the lambda object, so the lambda is a named local
    // that lives until block_on returns. A temporary would be gone before the body ran.
    auto body = [&]() -> asio::awaitable<CommandResult> { co_return run_calib_hand_model(env, args); };
    CommandResult code = runtime_->block_on(body());
    const auto took = std::chrono::steady_clock::now() - t0;
    std::string out = testing::internal::GetCapturedStdout();
    return {std::move(code), std::move(out), took, testing::internal::GetCapturedStderr()};
  }

  // Process id and clock count together keep test processes that run side by side, and fixtures
  // within one process, in separate directories. It must be declared before home_, which reads it
  // during construction.
  std::filesystem::path home_dir_ = std::filesystem::temp_directory_path() /
                                    ("zarn-hand-model-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Declared before the simulator, devices and runtime, so HOME is set before they exist and
  // restored after they are destroyed.
  ScopedEnv home_{"HOME", home_dir_.string()};
  // Declared before devices_, which is given a raw pointer to it; members are destroyed in reverse
  // order, so the simulator goes last.
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<test::SimDevices> devices_;
  rt::RuntimeHandle runtime_;
  std::string ann_id_;
};

// The SDK's manager, while another process makes `user_id` current during each connect.
class SwitchingWhileConnecting final : public test::ForwardingManager {
 public:
  SwitchingWhileConnecting(device::DeviceManager& inner, std::string user_id)
      : ForwardingManager(inner), user_id_(std::move(user_id)) {}
  std::expected<device::DeviceHandle, sdk::SdkError> connect_target(
      const device::ConnectTarget& target, std::string_view name,
      const std::optional<device::ConnectOptions>& options) override {
    // The switch comes before the call is forwarded, so the user has already changed by the time
    // the real connect starts, though the command began with another one.
    EXPECT_TRUE(sdk::switch_user(user_id_));
    return inner_.connect_target(target, name, options);
  }

 private:
  std::string user_id_;
};

sdk::ExecuteRun completing(sdk::ExecutorContext) {
  co_return sdk::ExecuteResponse::completed("calibrate", R"({"handedness":"left"})");
}

// Takes no notice of its token; it ends by itself later.
sdk::ExecuteRun ignoring_cancel(sdk::ExecutorContext) {
  // Long enough to outlast the 1 s timeout and the grace wait, so the command has to return while
  // this is still sleeping.
  co_await rt::sleep(9s);
  co_return sdk::ExecuteResponse::completed("calibrate", "{}");
}

// Finishes a second after it was asked to stop, as a run that was about to end anyway.
sdk::ExecuteRun finishing_after_cancel(sdk::ExecutorContext ctx) {
  while (!ctx.cancel.is_cancelled()) co_await rt::sleep(20ms);
  // Places the completion about 2 s into a run with a 1 s timeout, inside the grace wait.
  co_await rt::sleep(1s);
  co_return sdk::ExecuteResponse::completed("calibrate", R"({"handedness":"left","quality_grade":"A"})");
}

// The time bounds put the return near 6 s: 1 s of timeout and then about 5 s of grace. The upper
// bound of 8.5 s lies below the executor's 9 s, so a command that waited for it to finish would
// fail the test.
TEST_F(HandModelRun, ARunThatIgnoresTheCancelIsLeftRunningAfterTheGraceWait) {
  sdk::ScopedExecutorRow row("calibrate", ignoring_cancel);
  const Ended r = run(1);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 1);
  const Json event = Json::parse(r.out);
  EXPECT_EQ(event["error"]["kind"], "timeout");
  EXPECT_EQ(event["error"]["message"], "hand model calibration timed out after 1 seconds");
  EXPECT_GE(r.took, 5900ms);
  EXPECT_LT(r.took, 8500ms);
  // The executor is still asleep here, so the command must have marked the process to exit without
  // waiting for it.
  EXPECT_TRUE(infra::exit_without_waiting());
}

// The timeout has already fired when the result arrives, yet the result wins: exit code 0 and a
// result event instead of a timeout error.
TEST_F(HandModelRun, ARunThatCompletesDuringTheGraceWaitIsASuccess) {
  sdk::ScopedExecutorRow row("calibrate", finishing_after_cancel);
  const Ended r = run(1);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 0) << r.out;
  const Json event = Json::parse(r.out);
  EXPECT_EQ(event["event"], "result");
  // ordered_json keeps keys in insertion order and compares them in that order, so this also
  // checks that the executor's key order survives.
  EXPECT_EQ(event["result"], Json::parse(R"({"handedness":"left","quality_grade":"A"})"));
  EXPECT_EQ(event["user"]["display_name"], "ann");
}

TEST_F(HandModelRun, TheUserBoundWhileConnectingReceivesTheResult) {
  auto bob = sdk::create_user("bob", std::nullopt, std::nullopt);
  ASSERT_TRUE(bob);
  sdk::ScopedExecutorRow row("calibrate", completing);
  const std::string line =
      "SDK user changed while connecting: 'ann' → 'bob'. This calibration is attributed to 'bob'.\n";
  for (OutputMode mode : {OutputMode::Human, OutputMode::Json}) {
    // The previous pass left bob current. Without this reset the second mode would start as bob
    // and see no change of user.
    ASSERT_TRUE(sdk::switch_user(ann_id_));
    SwitchingWhileConnecting manager(devices_->manager, bob->user_id);
    const Ended r = run(900, mode, &manager);
    ASSERT_TRUE(r.code);
    EXPECT_EQ(*r.code, 0) << r.err;
    // Human mode puts the notice on stderr and the summary on stdout. JSON mode leaves the notice
    // out, and the change shows only in the user of the record.
    if (mode == OutputMode::Human) {
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.starts_with("Calibration finished\n\n• User: bob\n")) << r.out;
    } else {
      EXPECT_EQ(r.err.find("SDK user changed"), std::string::npos) << r.err;
      EXPECT_EQ(Json::parse(r.out)["user"]["display_name"], "bob") << r.out;
    }
  }
}

// The executor would complete at once if it were reached, so exit code 5 shows that the command
// stopped before using a result. The error event still names the device, because the connect
// itself succeeded.
TEST_F(HandModelRun, AGloveBoundToTheDefaultUserIsRefused) {
  sdk::ScopedExecutorRow row("calibrate", completing);
  SwitchingWhileConnecting manager(devices_->manager, "");
  const Ended r = run(900, OutputMode::Json, &manager);
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 5);
  const Json event = Json::parse(r.out);
  EXPECT_EQ(event["error"]["kind"], "default_user");
  EXPECT_TRUE(event["error"]["message"].get<std::string>().starts_with(
      "SDK user changed to the default user before the device was bound"));
  EXPECT_EQ(event["device"]["sn"], "ZG1J0001");
}

}  // namespace
}  // namespace zarn::cli::calib::hand_model
