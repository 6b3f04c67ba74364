// The execute request against the in-process simulator: the checks that refuse a request before anything is sent,
// device-side actions, and executors of test rows (feedback, prompts, the token, an abort).

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "device/action_resources.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk {
namespace builder_sim_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;
using sim::test::eventually;

// A glove with an action resource and one that cannot be executed.
std::unique_ptr<sim::test::SimDevice> connect_glove() {
  // The setup hook supplies the resources that the tests address as test/act and test/ro. Callers
  // assert the returned pointer before using it.
  return sim::test::connect_sim_device(sim::DeviceType::Glove, {.setup = test::add_action_resources});
}

// Consumes the builder, so a second run needs a new one. The temporary runtime lives until the end
// of the full expression, and so until block_on has returned.
ExecuteResult run(ExecuteBuilder request) {
  return rt::Runtime::current_thread()->block_on(execute_into_future(std::move(request)));
}

// The frames the device got apart from its heartbeats.
std::vector<std::uint8_t> requests_seen(const sim::Simulator& s) {
  std::vector<std::uint8_t> types;
  for (const auto& f : s.log().received()) {
    // Heartbeats follow their own timing, so counting them would make exact comparisons of the
    // request list depend on how long a test takes.
    if (f.header.msg_type != msg::HEARTBEAT) types.push_back(f.header.msg_type);
  }
  return types;
}

// The glove's record as one without device information, on the same session.
struct InfolessGlove {
  // Reuses the backend, endpoint and capability of the connected glove and passes nullopt for the
  // device information. The separate name "noinfo" keeps it apart from the real glove wherever
  // devices are looked up by name.
  explicit InfolessGlove(const client::ClientDevice& from)
      : device(Device::create(std::make_shared<client::ClientDevice>(client::ClientDevice::Parts{
                                  from.backend(), "noinfo", "ZG1X0NOINFO", from.endpoint(), std::nullopt,
                                  from.capability()}),
                              true)) {}
  // The destructor body runs before the members are destroyed, so device.name() is still valid
  // here.
  ~InfolessGlove() { subscription_hub()->unregister_device(device.name()); }
  Device device;
};

TEST(ExecuteBuilder, RefusalsComeBeforeAnythingIsSent) {
  auto d = connect_glove();
  ASSERT_TRUE(d);
  // Declared after `d` and therefore destroyed first, while the session it borrows is still there.
  InfolessGlove infoless(*d->client);
  ASSERT_FALSE(infoless.device.client_device()->device_info().has_value());
  // The empty first member is a row without an executor. The glove is listed as a supported
  // device, so the refusal cannot come from the device type.
  ScopedExecutorRow unbuilt("test_unbuilt", ExecutorSpec{{}, {}, {}, {kDeviceGlove}});

  struct Case {
    const char* what;
    ExecuteBuilder request;
    SdkErrorKind kind;
    std::string text;
  };
  const Device& glove = *d->device;
  // Building a request reports no error; the refusal comes when it runs. Two rows fix the order of
  // the checks by using the device without information: upgrade without file_path and calibrate
  // with "epochs" both report the parameter, so parameters are checked before the device type. The
  // array is not const because the loop moves the requests out.
  Case cases[] = {
      {"rollback on a glove", execute_builder_new(glove, "rollback"), SdkErrorKind::UnsupportedOperation,
       "Unsupported operation: Operation 'rollback' is not supported by device 0x01. Supported devices: [2]"},
      {"calibrate without device information", execute_builder_new(infoless.device, "calibrate"),
       SdkErrorKind::UnsupportedOperation,
       "Unsupported operation: Cannot determine device type for operation 'calibrate'. Device info unavailable."},
      {"upgrade without file_path, before the device type",
       execute_builder_new(infoless.device, "upgrade").with_u32("slave_bitmap", 3), SdkErrorKind::Internal,
       "Internal error: Missing required parameter 'file_path' for operation 'upgrade'"},
      {"calibrate_imu_mount with foo", execute_builder_new(glove, "calibrate_imu_mount").with_f64("rho", 0.4).with_bool("foo", true),
       SdkErrorKind::Internal,
       R"(Internal error: Unknown parameter 'foo' for operation 'calibrate_imu_mount', allowed: ["fingers", "palm", "rho", "grav_up_sign", "step_timeout_s"])"},
      {"calibrate with a key of another row", execute_builder_new(infoless.device, "calibrate").with_u32("epochs", 3),
       SdkErrorKind::Internal,
       R"(Internal error: Unknown parameter 'epochs' for operation 'calibrate', allowed: ["skip_constraints", "hand_profile", "recording_source", "include_quality_metrics"])"},
      {"an operation without a row, with a parameter", execute_builder_new(glove, "test/act").with_string("speed", "fast"),
       SdkErrorKind::Internal, R"(Internal error: Operation 'test/act' does not accept parameters, got: ["speed"])"},
      {"a row whose executor is not in this build", execute_builder_new(glove, "test_unbuilt"),
       SdkErrorKind::UnsupportedOperation,
       "Unsupported operation: operation 'test_unbuilt' is not available in this build"},
      {"no such resource", execute_builder_new(glove, "test/none"), SdkErrorKind::PathNotFound,
       "Path not found: test/none"},
      {"a resource that cannot be executed", execute_builder_new(glove, "test/ro"), SdkErrorKind::AccessDenied,
       "Access denied for 'test/ro': resource does not support ACTION operation"},
  };
  for (auto& c : cases) {
    // Clears the traffic of connecting and of earlier rows, so what is logged afterwards belongs
    // to this request.
    d->sim->log().clear();
    const auto r = run(std::move(c.request));
    // Must be an ASSERT, since the lines below read r.error(), which is not valid on a success.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    // Comparing with an empty vector instead of calling empty() makes a failure print the message
    // types that were sent.
    EXPECT_EQ(requests_seen(*d->sim), std::vector<std::uint8_t>{}) << c.what << ": nothing sent";
  }
  // The last row targeted test/ro, so its value confirms on the device side that no write
  // happened.
  EXPECT_EQ(d->sim->model().resource("test/ro")->value, std::vector<std::uint8_t>{7});
}

TEST(ExecuteBuilder, AnOperationWithoutARowTriggersTheActionResource) {
  auto d = connect_glove();
  ASSERT_TRUE(d);
  d->sim->log().clear();
  const auto r = run(execute_builder_new(*d->device, "test/act"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, ExecuteResponse::acknowledged("test/act"));
  EXPECT_EQ(d->sim->model().resource("test/act")->value, std::vector<std::uint8_t>{1}) << "the payload 01";
  // Exactly one SET: the trigger is a plain write of one byte, with no preceding read and no
  // retry.
  EXPECT_EQ(requests_seen(*d->sim), std::vector<std::uint8_t>{msg::SET});

  // Both rules match the SET request of the trigger. The first answers with status 5, the second
  // with a GET_RESP, whose type 0x21 appears in the expected text in place of 0x23.
  sim::ReplyRule refused;
  refused.request_type = msg::SET;
  refused.status = 5;
  sim::ReplyRule wrong_type;
  wrong_type.request_type = msg::SET;
  wrong_type.reply_type = msg::GET_RESP;
  struct Case {
    const char* what;
    sim::ReplyRule rule;
    std::string text;
  };
  const Case cases[] = {
      {"refused", refused, "Server error: 5"},
      {"answered with another type", wrong_type, "Unexpected response type: expected 0x23, got 0x21"},
  };
  for (const auto& c : cases) {
    // Built anew in each turn, so it carries a single rule.
    sim::Faults faults;
    faults.rules.push_back(c.rule);
    d->sim->set_faults(faults);
    const auto failed = run(execute_builder_new(*d->device, "test/act"));
    ASSERT_FALSE(failed.has_value()) << c.what;
    // Looks for a fragment, leaving the wording around it free to change.
    EXPECT_NE(failed.error().to_string().find(c.text), std::string::npos) << c.what << ": " << failed.error().to_string();
  }
}

// An executor of a test row: reports three events, asks once, and gives back what it saw.
struct ScriptedRun {
  // Guards emitted_on, since the coroutine may resume on another worker after a suspension. The
  // test reads the vector without the lock, but only after block_on has returned.
  std::mutex mu;
  std::vector<std::thread::id> emitted_on;
  std::atomic<int> builds{0};

  // A member coroutine keeps just a pointer to its object, so the ScriptedRun must outlive the
  // run; the registered lambdas ensure this by holding a shared_ptr.
  ExecuteRun operator()(ExecutorContext ctx) {
    // The token is examined once, before the first event, so a cancel that arrives later does not
    // change the outcome.
    if (ctx.cancel.is_cancelled()) {
      co_return std::unexpected(SdkError::execute_error("test_scripted", kExecutorCancelled, "cancelled"));
    }
    for (std::uint32_t i = 0; i < 3; ++i) {
      {
        // The inner scope releases the lock before the feedback hook is called and before the
        // co_await, so it is never held across either.
        std::lock_guard lock(mu);
        emitted_on.push_back(std::this_thread::get_id());
      }
      // Takes a function instead of a finished event, so the event is built only if someone
      // listens; `builds` counts how often that happens.
      emit_executor_feedback(ctx, [&] {
        ++builds;
        return typed_fields_with_u32(typed_fields_new("test_scripted"), "step_index", i);
      });
      const auto here = co_await asio::this_coro::executor;
      co_await asio::post(here, asio::use_awaitable);  // a suspension between events
    }
    // Without a prompt hook the run goes on as if the answer were Continue.
    const auto decision = ctx.prompt ? (*ctx.prompt)(ExecutorPrompt{"pose_ready", R"({"pose":"fist"})"})
                                     : PromptDecision::Continue;
    // Doubled braces are literal ones for fmt. A missing "rho" is reported as -1, which tells it
    // apart from the 0.5 the test passes.
    co_return ExecuteResponse::completed(
        "test_scripted", fmt::format(R"({{"device":"{}","rho":{},"decision":{}}})", ctx.device.name(),
                                     param_as_f64(ctx.params, "rho").value_or(-1), static_cast<int>(decision)));
  }
};

TEST(ExecuteBuilder, AnExecutorGetsTheRequestAndReportsInOrderOnItsTask) {
  auto d = connect_glove();
  ASSERT_TRUE(d);
  auto script = std::make_shared<ScriptedRun>();
  // "rho" has to be listed here, or the request would be refused for an unknown parameter before
  // the executor starts.
  ScopedExecutorRow row("test_scripted",
                        ExecutorSpec{[script](ExecutorContext ctx) { return (*script)(std::move(ctx)); }, {"rho"}, {}, {kDeviceGlove}});

  std::vector<std::pair<std::uint32_t, std::thread::id>> seen;
  std::vector<ExecutorPrompt> asked;
  rt::RuntimeOptions o;
  // With two workers the coroutine can change threads between events, which gives the comparison
  // of thread ids below its meaning.
  o.workers = 2;
  o.thread_name = "execute-test";
  auto runtime = rt::Runtime::multi_thread(o).value();
  auto request = execute_builder_new(*d->device, "test_scripted")
                     .with_f32("rho", 0.5f)
                     .on_feedback([&](ExecutorFeedback e) {
                       EXPECT_EQ(e.name, "test_scripted");
                       // 99 lies outside the emitted indexes 0 to 2, so a missing field fails the
                       // order check.
                       seen.emplace_back(typed_fields_get_u32(e, "step_index").value_or(99), std::this_thread::get_id());
                     })
                     .on_prompt([&](ExecutorPrompt p) {
                       asked.push_back(p);
                       return PromptDecision::Redo;
                     });
  const auto r = runtime->block_on(execute_into_future(std::move(request)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->kind, ExecuteResponse::Kind::Completed);
  // 0.5 is exact in binary, so passing it as f32 and reading it as f64 leaves the text unchanged.
  // Decision 1 is Redo, the hook's answer.
  EXPECT_EQ(r->summary, fmt::format(R"({{"device":"{}","rho":0.5,"decision":1}})", d->device->name()));
  // Stops the test on a wrong count, because the loop indexes three elements.
  ASSERT_EQ(seen.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, i) << "in the order emitted";
    EXPECT_EQ(seen[i].second, script->emitted_on[i]) << "on the executor's task, at the emission";
  }
  EXPECT_EQ(asked, (std::vector<ExecutorPrompt>{{"pose_ready", R"({"pose":"fist"})"}}));
  EXPECT_EQ(script->builds, 3);

  // Without hooks nothing is built and the run is the same.
  script->builds = 0;
  const auto quiet = run(execute_builder_new(*d->device, "test_scripted"));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().to_string();
  EXPECT_EQ(quiet->summary, fmt::format(R"({{"device":"{}","rho":-1,"decision":0}})", d->device->name()));
  EXPECT_EQ(script->builds, 0);
}

TEST(ExecuteBuilder, ATokenCancelledBeforeTheRunIsSeenAtTheFirstCheck) {
  auto d = connect_glove();
  ASSERT_TRUE(d);
  auto script = std::make_shared<ScriptedRun>();
  ScopedExecutorRow row("test_scripted", [script](ExecutorContext ctx) { return (*script)(std::move(ctx)); });
  auto request = execute_builder_new(*d->device, "test_scripted");
  // The builder's token is the one the executor sees as ctx.cancel, so it can be cancelled before
  // the request is handed over.
  request.cancel_token().cancel();
  int events = 0;
  request.on_feedback([&](ExecutorFeedback) { ++events; });
  const auto r = run(std::move(request));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SdkError::execute_error("test_scripted", kExecutorCancelled, "cancelled"));
  EXPECT_EQ(r.error().to_string(), "Execute error [test_scripted] (0x4103): cancelled");
  // The check for cancellation precedes the event loop, so the hook is not called.
  EXPECT_EQ(events, 0);
}

TEST(ExecuteBuilder, AnAbortedRunCleansUpOnceAtItsSuspensionPoint) {
  auto d = connect_glove();
  ASSERT_TRUE(d);
  // Lives in the coroutine frame, so its destructor shows when the frame's locals are cleaned up.
  // The counter is atomic because that may happen on a worker thread.
  struct Guard {
    std::atomic<int>* cleaned;
    ~Guard() { ++*cleaned; }
  };
  std::atomic<int> cleaned{0};
  std::atomic<bool> waiting{false};
  // The captures stay in the lambda object and are not copied into the coroutine frame, so that
  // object and the captured flags must outlive the run. Both are declared before the runtime and
  // so destroyed after it.
  ScopedExecutorRow row("test_hold", ExecutorSpec{[&](ExecutorContext ctx) -> ExecuteRun {
                                                    // Comes before `waiting` is set, so once the test
                                                    // sees the flag the guard exists and an abort has
                                                    // something to clean up.
                                                    Guard guard{&cleaned};
                                                    waiting = true;
                                                    co_await ctx.cancel.cancelled();  // never cancelled here
                                                    co_return ExecuteResponse::completed("test_hold", "{}");
                                                  },
                                                  {}, {}, {}});
  rt::RuntimeOptions o;
  o.workers = 2;
  o.thread_name = "execute-test";
  auto runtime = rt::Runtime::multi_thread(o).value();
  auto request = execute_builder_new(*d->device, "test_hold");
  // Taken before the request is moved away, to inspect the token after the abort.
  const auto token = request.cancel_token();
  auto handle = rt::spawn(runtime, execute_into_future(std::move(request)));
  // Aborting a task that had not started would leave no guard to destroy, and the count would stay
  // 0.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_EQ(cleaned, 0);
  handle.abort();
  // Waits for the task to end, so the count read below is final: 1 means cleaned up, and not
  // twice.
  const auto joined = handle.join_blocking();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_EQ(cleaned, 1);
  EXPECT_FALSE(token.is_cancelled()) << "an abort is not a cancel";
}

}  // namespace
}  // namespace builder_sim_test
}  // namespace zarn::sdk
