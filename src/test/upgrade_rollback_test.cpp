// `upgrade rollback` in process: the reading and classification of the executor's result, the feedback handler,
// and whole runs of the real "rollback" executor (with millisecond timings) against a simulated ZH2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <zarn/nlohmann_json.hpp>

#include "commands/upgrade/rollback/feedback.hpp"
#include "commands/upgrade/rollback/result.hpp"
#include "commands/upgrade/rollback/rollback.hpp"
#include "execute/rollback_entry.hpp"
#include "sim_devices.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sim/firmware.hpp"

namespace zarn::cli::upgrade {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The opening words of each unconfirmed message. The tests look for them at the start of an
// "unknown" error and require that a "failed" one lacks them.
constexpr std::string_view kGuidance = "rollback outcome unconfirmed — do NOT retry blindly";

TEST(RollbackResult, NormalizeVersionV) {
  // Only a lower-case v counts as the prefix, so "V1" becomes "vV1". An empty text stays empty and
  // does not turn into a lone "v".
  const std::pair<std::string, std::string> cases[] = {{"v1.2.0", "v1.2.0"}, {"", ""}, {"1.2.0", "v1.2.0"}, {"V1", "vV1"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_version_v(in), out) << in;
}

using Text = std::optional<std::string>;
RollbackOutputSummary summary(std::optional<std::int64_t> duration_ms, Text after, Text slave_before, Text slave_after) {
  return {.duration_ms = duration_ms, .firmware_after = std::move(after), .slave_version_before = std::move(slave_before),
          .slave_version_after = std::move(slave_after)};
}

TEST(RollbackResult, ParseOutput) {
  struct Case {
    std::string text;
    RollbackOutputSummary want;
  };
  // The version is trimmed and given its v, so " 0.12.1 " becomes "v0.12.1", and one of blanks
  // alone counts as missing. Slave versions are kept as written. Fields are judged one by one: a
  // duration given as a string is dropped while the version beside it is still read. Text that
  // does not parse gives an empty summary and no error.
  const Case cases[] = {
      {"duration_ms = 4200\n[before]\nslave_version_hex = \"0x01\"\n[after]\nfirmware_version = \" 0.12.1 \"\n"
       "slave_version_hex = \"0x02\"\n",
       summary(4200, "v0.12.1", "0x01", "0x02")},
      {"[after]\nfirmware_version = \"   \"\n", {}},
      {"duration_ms = \"4200\"\n[after]\nfirmware_version = \"v2.7.0\"\n", summary({}, "v2.7.0", {}, {})},
      // A wrong type counts as missing.
      {"[before]\nslave_version_hex = 7\n[after]\nfirmware_version = 2\n", {}},
      {"", {}},
      {"not = toml = ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rollback_output(c.text), c.want) << c.text;
}

TEST(RollbackResult, Classification) {
  struct Case {
    std::string text;
    bool flag;
    std::string status;
  };
  // A set flag makes any error "unknown", whatever its text. Without the flag the text decides:
  // one of the marks gives "unknown", anything else "failed".
  const Case cases[] = {
      {"Timeout waiting for the master", true, "unknown"},  // after 85 %
      {"Health check failed: code 4", false, "unknown"},
      {"rollback: MasterStateUnknown after restart", false, "unknown"},
      {"Rollback outcome unconfirmed: no version", false, "unknown"},
      {"Disconnected", false, "failed"},
      {"health check failed", false, "failed"},  // the marks are case-sensitive
  };
  for (const auto& c : cases) {
    const auto r = classify_rollback_error("ZH2K0001", c.text, c.flag);
    EXPECT_EQ(r.status, c.status) << c.text;
    // A failed row carries the error unchanged, while an unknown one wraps it in the advice to
    // verify first.
    if (c.status == "failed") {
      EXPECT_EQ(r.error, c.text);
    } else {
      EXPECT_EQ(r.error, rollback_unconfirmed_message("ZH2K0001", c.text));
    }
  }
  // Pins the whole message, because users act on it: the serial goes into the command to run and
  // the original reason stands in parentheses at the end.
  EXPECT_EQ(rollback_unconfirmed_message("ZH2K0001", "why"),
            "rollback outcome unconfirmed — do NOT retry blindly (a successful retry would switch back to the original "
            "version). Verify first with `zarn ping --sn ZH2K0001` to read the actual firmware version. (why)");
}

std::string outcome_text(const report::RollbackReport& r, const RollbackOutputSummary& s) {
  // An ordered object keeps insertion order, so the dumped text also checks the order in which the
  // outcome's entries are produced.
  Json out = Json::object();
  for (const auto& [key, value] : rollback_operation_outcome(r, s)) out[key] = value.get();
  return out.dump();
}

TEST(RollbackResult, OutcomeObjects) {
  const auto failed = rollback_report_row("ZH2K0001", "v2.8.0", "failed", "Disconnected");
  // Values that are not known are left out, so there is no firmware_after here, and no
  // slave_versions when neither side was read.
  EXPECT_EQ(outcome_text(failed, {}),
            R"({"error":"Disconnected","firmware_before":"v2.8.0","scope":"full","status":"failed"})");
  // One known side is enough for the slave_versions object to appear; the other side is then an
  // explicit null.
  EXPECT_EQ(outcome_text(rollback_report_row("ZH2K0001", std::nullopt, "failed", "x"), summary({}, {}, "0x0a", {})),
            R"({"error":"x","scope":"full","slave_versions":{"after":null,"before":"0x0a"},"status":"failed"})");
  // The duration is part of the report only; the expected outcome below has no entry for it.
  const report::RollbackReport ok{.sn = "ZH2K0001", .status = "ok", .firmware_before = "v2.8.0",
                                  .firmware_after = "v2.7.0", .duration_s = 4, .error = std::nullopt};
  EXPECT_EQ(outcome_text(ok, summary({}, {}, "0x01", "0x02")),
            R"({"firmware_after":"v2.7.0","firmware_before":"v2.8.0","scope":"full",)"
            R"("slave_versions":{"after":"0x02","before":"0x01"},"status":"ok"})");
}

TEST(RollbackResult, TheHumanTableShowsControlCharactersOfTheDevicesTexts) {
  // Device texts may hold any bytes. Here the version carries a terminal escape sequence and the
  // serial a carriage return.
  const report::RollbackReport r{.sn = "ZH2K\r0001", .status = "ok", .firmware_before = "v1\x1b[2J",
                                 .firmware_after = "v0.9", .duration_s = 4, .error = std::nullopt};
  const std::string text = report::human_text(r);
  EXPECT_NE(text.find("v1\\x1b[2J"), std::string::npos) << text;
  EXPECT_NE(text.find("ZH2K\\x0d0001"), std::string::npos) << text;
  // Showing the escaped form is not enough: a raw escape byte left anywhere in the table would
  // still be acted on by a terminal.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// Builds a record with the fields state, percent and message, passing it by move through each
// helper.
sdk::ExecutorFeedback feedback(std::string name, std::uint8_t state, std::uint8_t percent, std::string message) {
  auto e = sdk::typed_fields_with_u8(sdk::typed_fields_new(std::move(name)), "state", state);
  e = sdk::typed_fields_with_u8(std::move(e), "percent", percent);
  return sdk::typed_fields_with_string(std::move(e), "message", std::move(message));
}

TEST(RollbackFeedback, EightyPercentOfARollbackOrUpgradeRecordSetsTheFlag) {
  testing::internal::CaptureStderr();
  RollbackProgress p(true, "ZH2K0001");
  // At 40 % an error would still mean that the rollback failed, so the flag has to stay clear.
  rollback_feedback_handler(p, feedback("rollback", 2, 40, "Rolling back: 3 of 20"));
  EXPECT_FALSE(p.outcome_unconfirmed);
  rollback_feedback_handler(p, feedback("calibrate", 2, 95, "x"));
  EXPECT_FALSE(p.outcome_unconfirmed) << "another operation's record is not read";
  // The threshold includes 80 itself, and a record named "upgrade" counts like one named
  // "rollback".
  rollback_feedback_handler(p, feedback("upgrade", 4, 80, ""));
  EXPECT_TRUE(p.outcome_unconfirmed);
  // The captured stream shows that the handler printed nothing for any of the three records.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- whole runs against a simulated ZH2 ----

// Each state the executor polls lasts long enough to be seen on a loaded machine.
const std::vector<std::string> kQuickHand = {"rebooting-ms=100", "reboot-ms=300", "slave-step-ms=5",
                                             "node-offline-ms=100", "health-settle-ms=100"};

// Intervals drop to 10 or 20 ms to keep the runs short, while the timeouts stay at 10 s or more,
// so that a slow machine does not turn a good run into a failure.
void millisecond_settings(sdk::UpgradeSettings& s) {
  s.slave_poll_interval_ms = 10;
  s.slave_rollback_timeout_ms = 10000;
  s.slave_idle_grace_ms = 200;
  s.health_check_timeout_ms = 10000;
  s.health_poll_interval_ms = 10;
  s.joints_online_timeout_ms = 10000;
  s.joints_online_poll_ms = 10;
  s.joints_settle_grace_ms = 20;
  // Past the simulated reboot, so that the first reconnect finds the hand (a refused one waits for the shared
  // route before it tries again).
  s.master_restart_delay_ms = 1000;
  s.master_reconnect_timeout_ms = 60000;
  s.master_reconnect_interval_ms = 20;
  s.snapshot_retry_interval_ms = 20;
}

// The registry's executor with the test's manager (its reconnects scan loopback) and timings.
sdk::ExecuteRun tuned_rollback(sdk::ExecutorContext ctx, sdk::SdkManager* manager,
                               std::function<void(sdk::UpgradeSettings&)> tune) {
  // The context is taken by value, so its parts can be moved on from the coroutine's own frame.
  // The manager is a plain pointer and has to outlive the run.
  auto run = sdk::rollback_entry_run(std::move(ctx.device), std::move(ctx.params), std::move(ctx.feedback),
                                     {.manager = manager, .tune = std::move(tune)});
  auto text = co_await std::move(run);
  // An executor error is passed on unchanged, since its text decides between "failed" and
  // "unknown".
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return sdk::ExecuteResponse::completed("rollback", std::move(*text));
}

// A test calls start for a device and then run, once or several times. Starting again replaces the
// simulator, the manager and the runtime.
class RollbackRun : public ::testing::Test {
 protected:
  void start(sim::DeviceType type, std::string sn, const std::vector<std::string>& switches = {}) {
    // The manager was built on the simulator's pointer, so it goes first.
    devices_.reset();
    sim_.reset();
    sim::SimOptions o;
    o.identity.type = type;
    // Copied here because the same string is moved into sn_ further down.
    o.identity.sn = sn;
    o.identity.firmware = {0, 12, 3};
    o.discovery_port = 0;
    o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
    auto s = sim::Simulator::start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    sim_ = std::move(*s);
    // Only a ZH2 gets the simulated firmware. The quick timings are applied before the test's own
    // switches, and each switch has to be accepted with "ok", so a misspelt fault stops the setup.
    if (type == sim::DeviceType::Zh2) {
      auto fw = sim::fit_firmware(*sim_);
      ASSERT_TRUE(fw) << fw.error();
      for (const auto& sw : kQuickHand) ASSERT_EQ((*fw)->apply(sw), "ok") << sw;
      for (const auto& sw : switches) ASSERT_EQ((*fw)->apply(sw), "ok") << sw;
    }
    devices_ = std::make_unique<test::SimDevices>(std::vector<sim::Simulator*>{sim_.get()});
    sn_ = std::move(sn);
    rt::RuntimeOptions options;
    options.workers = 2;
    runtime_ = *rt::Runtime::multi_thread(std::move(options));
  }
  void TearDown() override {
    // The handle is empty after a test that shuts its runtime down in a loop. If an assertion left
    // that loop early, the runtime is still running and is stopped here.
    if (runtime_) runtime_->shutdown(10s);
  }

  // What one run leaves behind. The code holds an error when the command refused or was aborted,
  // and the operation is empty when no rollback was attempted.
  struct Ended {
    CommandResult code;
    std::string out;
    std::string err;
    std::optional<oplog::OperationLayer> operation;
  };
  // The real executor by default; a test's own when given.
  Ended run(OutputMode mode = OutputMode::Jsonl, bool yes = true,
            std::function<sdk::ExecuteRun(sdk::ExecutorContext)> executor = {}) {
    CommandEnv env;
    env.output_mode = mode;
    env.devices = &devices_->manager;
    const UpgradeArgs args{.yes = yes, .rollback = RollbackArgs{.sn = sn_}};
    if (!executor) {
      executor = [this](sdk::ExecutorContext ctx) {
        return tuned_rollback(std::move(ctx), &devices_->sdk, [this](sdk::UpgradeSettings& s) {
          millisecond_settings(s);
          // Applied after the common settings so that it wins. It is read while the executor runs,
          // so a test has to set the member before calling run.
          if (reconnect_timeout_ms_) s.master_reconnect_timeout_ms = *reconnect_timeout_ms_;
        });
      };
    }
    // Lives until run returns, so the replaced executor is in place for the whole command.
    sdk::ScopedExecutorRow row("rollback", std::move(executor));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The plain call is wrapped in a coroutine so that the command runs on the runtime. The lambda
    // is a named local because the coroutine uses its captures until block_on returns.
    auto body = [&]() -> asio::awaitable<CommandResult> { co_return run_upgrade_rollback(env, args); };
    CommandResult code = runtime_->block_on(body());
    // Both captures are ended before anything is asserted, so a failure message reaches the real
    // streams.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The operation layer is read from the context once the command has ended, so it shows the
    // final outcome.
    return {std::move(code), std::move(out), std::move(err), env.context->layers().operation};
  }

  // Counts SET messages in the simulator's log, which covers every run since start. Zero means
  // that no such command reached the device.
  std::size_t sets_received() const {
    std::size_t n = 0;
    for (const auto& f : sim_->log().received()) n += f.header.msg_type == client::msg::SET;
    return n;
  }

  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<test::SimDevices> devices_;
  // Declared after the devices and the simulator, so it is destroyed before them.
  rt::RuntimeHandle runtime_;
  std::string sn_;
  // Empty keeps the 60000 ms of the common settings.
  std::optional<std::uint64_t> reconnect_timeout_ms_;
};

Json operation_json(const std::optional<oplog::OperationLayer>& op) {
  Json out = Json::object();
  // No recorded operation gives an empty object, so a lookup of a field then yields no match.
  if (!op) return out;
  for (const auto& [key, value] : op->fields) out[key] = value.get();
  return out;
}

TEST_F(RollbackRun, AWholeRollbackIsOkWithTheOtherSlotsVersion) {
  start(sim::DeviceType::Zh2, "ZH2K6101");
  const Ended r = run();
  ASSERT_TRUE(r.code) << r.code.error().alternate();
  EXPECT_EQ(*r.code, 0) << r.out << r.err;
  // The report must be exactly one line, progress included, as the whole output is parsed as one
  // JSON value below.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Json report = Json::parse(r.out);
  EXPECT_EQ(report["sn"], "ZH2K6101");
  EXPECT_EQ(report["status"], "ok");
  // This is the {0, 12, 3} given in start, with the v added. The version after is the one in the
  // simulator's other slot.
  EXPECT_EQ(report["firmware_before"], "v0.12.3");
  EXPECT_EQ(report["firmware_after"], "v0.11.0");
  EXPECT_TRUE(report["duration_s"].is_number_unsigned()) << report;
  EXPECT_TRUE(report["error"].is_null());
  ASSERT_TRUE(r.operation);
  EXPECT_EQ(r.operation->op, "rollback");
  const Json outcome = operation_json(r.operation);
  EXPECT_EQ(outcome["scope"], "full");
  EXPECT_EQ(outcome["status"], "ok");
  EXPECT_EQ(outcome["firmware_after"], "v0.11.0");
  EXPECT_TRUE(outcome["slave_versions"]["after"].is_string()) << outcome;
  // The report spells a missing error as null, while the operation record leaves the key out.
  EXPECT_FALSE(outcome.contains("error"));
}

TEST_F(RollbackRun, FailuresAfterOrBeforeTheMasterCommand) {
  struct Case {
    std::string fault;
    std::string status;
    std::optional<std::uint64_t> reconnect_timeout_ms;
  };
  // Both restart faults strike once the master was told to switch, so nobody can say which version
  // runs. The node fault strikes earlier, and its error can be reported as a plain failure. The
  // device that never returns gets a 2000 ms limit, as the test would otherwise wait out the full
  // minute.
  const Case cases[] = {
      {"restart-without-switch", "unknown", {}},
      {"restart-never-returns", "unknown", 2000},
      {"rollback-failing-nodes=4", "failed", {}},  // in the slave phase, before 80 %
  };
  int n = 0;
  for (const auto& c : cases) {
    // Assigned in every round, so that the short limit of one case does not leak into the next.
    reconnect_timeout_ms_ = c.reconnect_timeout_ms;
    // Each round has a serial of its own, from ZH2K6201 to ZH2K6203.
    start(sim::DeviceType::Zh2, "ZH2K620" + std::to_string(++n), {c.fault});
    const Ended r = run();
    // A rollback that was attempted and went wrong is still a finished command: it returns exit
    // code 1 and a report, not an error.
    ASSERT_TRUE(r.code) << c.fault << ": " << r.code.error().alternate();
    EXPECT_EQ(*r.code, 1) << c.fault;
    const Json report = Json::parse(r.out);
    EXPECT_EQ(report["status"], c.status) << c.fault << "\n" << r.out;
    EXPECT_EQ(report["firmware_before"], "v0.12.3") << c.fault;
    EXPECT_TRUE(report["firmware_after"].is_null()) << c.fault;
    const std::string error = report["error"].get<std::string>();
    if (c.status == "unknown") {
      EXPECT_TRUE(error.starts_with(kGuidance)) << error;
      EXPECT_NE(error.find("`zarn ping --sn " + sn_ + "`"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error.find(kGuidance), std::string::npos) << error;
    }
    const Json outcome = operation_json(r.operation);
    EXPECT_EQ(outcome["status"], c.status) << c.fault;
    // The operation record must carry the same text as the report, advice included.
    EXPECT_EQ(outcome["error"], error) << c.fault;
    // The runtime is stopped before start replaces the devices its tasks may use; the emptied
    // handle tells TearDown that nothing is left to stop.
    runtime_->shutdown(10s);
    runtime_ = {};
  }
}

// Reports `percent`, then ends with `result`.
sdk::ExecuteRun scripted(sdk::ExecutorContext ctx, std::uint8_t percent, sdk::ExecuteResult result) {
  // The progress is reported before the result is returned, so the flag is already settled when an
  // error is classified. A context without a feedback callback is accepted.
  if (ctx.feedback) (*ctx.feedback)(feedback("rollback", 2, percent, "Rolling back"));
  co_return result;
}

TEST_F(RollbackRun, ScriptedOutcomes) {
  const auto ok = [](std::string text) { return sdk::ExecuteResult(sdk::ExecuteResponse::completed("rollback", text)); };
  const auto failure = [](std::string text) -> sdk::ExecuteResult {
    return std::unexpected(sdk::SdkError::execute_error("rollback", 1, std::move(text)));
  };
  struct Case {
    std::string what;
    std::uint8_t percent;
    sdk::ExecuteResult result;
    std::string status;
    std::string reason;  // in the error text; empty: no error
  };
  // The same "link lost" is unknown at 85 % and failed at 40 %, while a health failure is unknown
  // even at 40 %. A completed run is "ok" only if its output holds the version after; empty,
  // unreadable or incomplete output leaves the outcome unknown.
  const Case cases[] = {
      {"an ordinary error at 85 %", 85, failure("link lost"), "unknown", "link lost"},
      {"an ordinary error at 40 %", 40, failure("link lost"), "failed", "link lost"},
      {"a health failure at 40 %", 40, failure("Health check failed: code 4"), "unknown", "Health check failed"},
      {"an empty output", 100, ok(""), "unknown", std::string(kAfterNotReadBack)},
      {"an output that is not TOML", 100, ok("not = toml = "), "unknown", std::string(kAfterNotReadBack)},
      {"no version after", 100, ok("duration_ms = 3000\n[after]\nslave_version_hex = \"0x01\"\n"), "unknown",
       std::string(kAfterNotReadBack)},
      {"a version after", 100, ok("duration_ms = 3999\n[after]\nfirmware_version = \"2.7.0\"\n"), "ok", ""},
  };
  // One device serves all cases, because the scripted executor sends it nothing and so leaves its
  // state as it was.
  start(sim::DeviceType::Zh2, "ZH2K6601");
  for (const auto& c : cases) {
    const Ended r = run(OutputMode::Jsonl, true,
                        [&c](sdk::ExecutorContext ctx) { return scripted(std::move(ctx), c.percent, c.result); });
    ASSERT_TRUE(r.code) << c.what << ": " << r.code.error().alternate();
    // Unknown and failed share exit code 1; only the report tells them apart.
    EXPECT_EQ(*r.code, c.status == "ok" ? 0 : 1) << c.what;
    const Json report = Json::parse(r.out);
    EXPECT_EQ(report["status"], c.status) << c.what;
    if (c.reason.empty()) {
      EXPECT_TRUE(report["error"].is_null()) << c.what;
      EXPECT_EQ(report["firmware_after"], "v2.7.0");
      // The reported 3999 ms become 3, so the value is cut and not rounded.
      EXPECT_EQ(report["duration_s"], 3) << "the reported duration, in whole seconds";
    } else {
      EXPECT_NE(report["error"].get<std::string>().find(c.reason), std::string::npos) << c.what << ": " << report;
      // Checks both directions: the advice has to open an unknown error and must not open a failed
      // one.
      EXPECT_EQ(report["error"].get<std::string>().starts_with(kGuidance), c.status == "unknown") << c.what;
    }
    EXPECT_EQ(operation_json(r.operation)["status"], c.status) << c.what;
  }
}

TEST_F(RollbackRun, OnlyAZh2RollsBackAndNothingIsSentToAnother) {
  const std::pair<sim::DeviceType, std::string> cases[] = {{sim::DeviceType::Glove, "zarn_glove"},
                                                           {sim::DeviceType::Zh1, "zarn_hand"}};
  for (const auto& [type, name] : cases) {
    start(type, type == sim::DeviceType::Glove ? "ZG1J6301" : "ZH1K6301");
    const Ended r = run(OutputMode::Human);
    // Refusing the device type is an error of the command itself, so there is no report on
    // standard output and no operation record.
    ASSERT_FALSE(r.code) << name;
    EXPECT_EQ(r.code.error().alternate(), "device type '" + name + "' does not support rollback");
    EXPECT_EQ(sets_received(), 0u) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.operation);
    // The type is known only after connecting, so the refusal has to close that session again.
    EXPECT_TRUE(devices_->sdk.list_connected_devices().empty()) << name << ": the session is closed";
    runtime_->shutdown(10s);
    runtime_ = {};
  }
}

TEST_F(RollbackRun, TheJsonModesRefuseWithoutYesBeforeAnyConnection) {
  start(sim::DeviceType::Zh2, "ZH2K6401");
  // Both modes run against the same simulator, whose log must still be empty after the second one.
  for (const OutputMode mode : {OutputMode::Json, OutputMode::Jsonl}) {
    const Ended r = run(mode, false);
    ASSERT_FALSE(r.code);
    EXPECT_EQ(r.code.error().alternate(),
              "refusing to roll back without --yes in non-interactive output mode (--json/--jsonl)");
    EXPECT_TRUE(sim_->log().received().empty()) << "no connection";
  }
}

// Standard input replaced by a pipe that holds `text` for as long as it lives.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Written before anyone reads, so the text has to fit into the pipe's buffer. The write end is
    // then closed, and a reader gets end of file after the text and does not block.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Keeps the real standard input, which the destructor puts back for the tests that follow.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST_F(RollbackRun, TheConfirmationShowsTheVersionAndANoClosesTheSession) {
  start(sim::DeviceType::Zh2, "ZH2K6501");
  // Set up before the run, as the command reads its answer from standard input while run is
  // blocked on it.
  PipedStdin answer("n\n");
  const Ended r = run(OutputMode::Human, false);
  ASSERT_FALSE(r.code);
  EXPECT_EQ(r.code.error().alternate(), "aborted");
  // The prompt goes to standard error and already names the current version, so the device was
  // connected and read before the question was asked.
  EXPECT_NE(r.err.find("device: ZH2K6501 (zarn_hand_2)\ncurrent firmware: v0.12.3\n"
                       "action: roll back the device to its backup firmware  ⚠ target version unknown until "
                       "rollback completes\n\nproceed? [y/N] "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  // Answering no must leave the device as it was: it was read, but no SET message was sent.
  EXPECT_EQ(sets_received(), 0u);
  EXPECT_TRUE(devices_->sdk.list_connected_devices().empty()) << "the session is closed";
  EXPECT_FALSE(r.operation) << "no rollback was attempted";
}

}  // namespace
}  // namespace zarn::cli::upgrade
