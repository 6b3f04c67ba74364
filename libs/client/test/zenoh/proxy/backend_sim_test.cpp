// The Zenoh backend reaching a simulated device that this process also holds and shares through its real
// bridge: the backend runs on a session of its own, as a second process would.

#include <gtest/gtest.h>

#include <thread>

#include "../../manager/sim_support.hpp"
#include "../session_fixture.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/zenoh/bridge/bridge.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/oneshot.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using client::test::quick;
using client::test::start_device;
using zenoh::testing::eventually;

// Builds the whole road for each test: a simulator, the manager's direct connection to it, a
// bridge that shares that connection over Zenoh, and a backend that reaches the device only
// through the bridge.
class BackendSim : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)zenoh::testing::kRuntimeDir;
    sim::SimOptions o;
    o.identity.sn = "ZH2-0001";
    device_ = start_device(std::move(o));
    ASSERT_TRUE(device_);
    auto d = manager_.connect("dev", device_->udp_address(), quick());
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
    // The one-shot channel is the bridge's stop signal: the supervisor holds the receiving end,
    // and TearDown sends on the other.
    auto [tx, rx] = rt::oneshot::channel<std::monostate>();
    shutdown_.emplace(std::move(tx));
    supervisor_ = spawn_task(*dev_, zenoh::bridge_supervisor_task(dev_->serial_number(), dev_, std::move(rx)));
    runtime_ = rt::Runtime::multi_thread(backend_options()).value();
    // A session apart from the bridge's, so requests really travel between two Zenoh peers instead
    // of staying inside one session.
    session_ = std::make_shared<zenoh::Session>(zenoh::Session::open({}).value());
    backend_ = zenoh_backend_new(proxy(session_), runtime_, false, dev_->capability());
    // The bridge is up once its device answers through it.
    ASSERT_TRUE(eventually([&] { return backend_->zenoh_get("sim/counter").has_value(); }, 10s));
  }
  // Takes the road down from its far end: the backend first, then the bridge, and the device only
  // once the supervisor has finished or 5 s have passed, so that the bridge is not left working on
  // a disconnected device. The checks for empty members matter because a failed assertion in SetUp
  // leaves it early and TearDown still runs.
  void TearDown() override {
    // Some tests have closed the backend already, so close() is called a second time here.
    if (backend_) backend_->close();
    if (shutdown_) (void)std::move(*shutdown_).send(std::monostate{});
    eventually([&] { return supervisor_.is_finished(); }, 5s);
    (void)manager_.disconnect("dev", DisconnectReason::UserInitiated);
  }
  static rt::RuntimeOptions backend_options() {
    rt::RuntimeOptions o;
    o.workers = 2;
    o.thread_name = "zenoh-backend";
    return o;
  }
  // Short time-outs keep failing requests quick: one attempt of 300 ms and one retry of 600 ms, so
  // silence ends a query after about 900 ms.
  zenoh::ZenohProxy proxy(std::shared_ptr<zenoh::Session> s) const {
    auto p = zenoh::zenoh_proxy_new(std::move(s), "ZH2-0001");
    p.policy = RetryPolicy::exponential(300, 600);
    p.retries = 1;
    return p;
  }

  // Declared first, so it captures before the other members are built and is destroyed after them.
  rt::log::Capture cap_;
  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
  std::optional<rt::oneshot::Sender<std::monostate>> shutdown_;
  rt::JoinHandle<void> supervisor_;
  rt::RuntimeHandle runtime_;
  std::shared_ptr<zenoh::Session> session_;
  std::shared_ptr<ZenohBackend> backend_;
};

TEST_F(BackendSim, ReadsMatchTheHoldersAndWritesAreRefusedByTheBridge) {
  auto through = backend_->zenoh_get("/rate/capabilities");
  ASSERT_TRUE(through) << through.error().to_string();
  // The same path read over the direct connection, as the value to compare with.
  EXPECT_EQ(*through, get_raw(*dev_, "rate/capabilities").value());
  const std::uint8_t value[] = {5};
  // The refusal is written by the bridge and travels back as a Zenoh error reply, so the text
  // gains one prefix from the proxy and one from the client error.
  auto set = backend_->zenoh_set("sim/counter", value);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, ClientError::Kind::Protocol);
  EXPECT_TRUE(set.error().to_string().starts_with("Protocol error: Zenoh query error: SET error: direct_only: "))
      << set.error().to_string();
  EXPECT_TRUE(set.error().device_fault) << "the holder's refusal is the same on every road";
  // A path the device does not have is an unknown path, as the holder's own backend says it.
  auto unknown = backend_->zenoh_get("no/such");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ClientError::path_not_found("no/such"));
  // A joint command from here would reach nobody: refused, not reported as sent.
  RawPublisher pub(backend_, "joint_command");
  auto sent = send_stream_data(pub, 0, value);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(),
            "Protocol error: Zenoh put error: no subscriber for 'zarn/ZH2-0001/joint_command': a shared device accepts "
            "commands only from the process that holds it");
  // Needs no device: the page asked for comes before the page received, and unequal numbers are an
  // error.
  EXPECT_EQ(check_capability_page_index("nodes", 2, 3).error().to_string(),
            "Protocol error: Zenoh capability nodes page index mismatch: requested 2, got 3");
  EXPECT_TRUE(check_capability_page_index("nodes", 2, 2));
}

TEST_F(BackendSim, SubscribersOfAPathShareOneLayerSubscriberUntilTheLastReceiverGoes) {
  auto first = backend_->zenoh_subscribe("sim/ticks").value();
  auto second = backend_->zenoh_subscribe("sim/ticks").value();
  // Each subscriber gets its own stream id, though both are fed by the one subscription counted
  // below.
  EXPECT_EQ(first.stream_id, 1);
  EXPECT_EQ(second.stream_id, 2);
  EXPECT_EQ(backend_->subscription_count(), 1u);
  EXPECT_EQ(cap_.count(rt::log::Level::Debug, kBackendTarget, "ZenohBackend: subscribing to 'sim/ticks'"), 1u);
  // Both receivers must get a sample; a shared subscription that fed only the first would leave
  // the second waiting here.
  auto a = runtime_->block_on(first.receiver.recv());
  auto b = runtime_->block_on(second.receiver.recv());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->empty());
  EXPECT_TRUE(eventually([&] {
    return cap_.count(rt::log::Level::Debug, kBackendTarget, "ZenohBackend: first sample received for 'sim/ticks'") == 1;
  }));

  { auto gone = std::move(first.receiver), gone2 = std::move(second.receiver); }
  // Dropping the receivers does not end the subscription by itself. It is noticed when a sample
  // finds nobody to take it, so this waits for the simulator's next tick.
  EXPECT_TRUE(eventually([&] { return backend_->subscription_count() == 0; }, 5s)) << "the next sample ends it";
  auto again = backend_->zenoh_subscribe("sim/ticks").value();
  // Ids are not used again after their receivers are gone, and the log line below shows that a new
  // subscription was opened underneath.
  EXPECT_EQ(again.stream_id, 3);
  EXPECT_EQ(cap_.count(rt::log::Level::Debug, kBackendTarget, "ZenohBackend: subscribing to 'sim/ticks'"), 2u);
  EXPECT_TRUE(runtime_->block_on(again.receiver.recv()));

  backend_->close();
  // Unlike dropped receivers, close() ends the subscription before it returns, so there is nothing
  // to wait for.
  EXPECT_EQ(backend_->subscription_count(), 0u);
  for (;;) {  // what was sent before close may still be read, then the channel ends
    // Only a closed channel ends the loop; samples and other errors are passed over.
    auto r = runtime_->block_on(again.receiver.recv());
    if (!r && r.error().is_closed()) break;
  }
}

TEST_F(BackendSim, ABlockingCallFromTheBackendsOwnWorkerDoesNotDeadlock) {
  // The backend is passed as a parameter, not captured. Parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda before the coroutine has finished.
  auto job = rt::spawn(runtime_, [](std::shared_ptr<ZenohBackend> b) -> asio::awaitable<bool> {
    co_return b->zenoh_get("sim/counter").has_value();
  }(backend_));
  // Waiting with a limit first makes a deadlock fail the test; joining straight away would hang
  // it.
  ASSERT_TRUE(eventually([&] { return job.is_finished(); }, 5s));
  auto done = job.join_blocking();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST_F(BackendSim, AfterCloseEveryOperationIsDisconnectedAndTheSharedSessionStillServes) {
  auto opened = runtime_->block_on(zenoh::init_zenoh_session());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto on_shared = zenoh_backend_new(proxy(*opened), runtime_, true, dev_->capability());
  // The bridge declares no time-sync key: the first probe fails and automatic sync stays off.
  EXPECT_TRUE(eventually([&] {
    return cap_.contains(rt::log::Level::Debug, kBackendTarget,
                         "zenoh time-sync unavailable, auto-sync disabled: Protocol error: No reply from Zenoh queryable");
  }));
  // A failed time-sync probe must not harm ordinary requests.
  ASSERT_TRUE(on_shared->zenoh_get("sim/counter"));
  on_shared->close();
  const std::uint8_t v[] = {1};
  // All four operations must say that the backend is disconnected, not run into a time-out or a
  // transport error, even though the session beneath them is still open.
  EXPECT_EQ(on_shared->zenoh_get("sim/counter").error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(on_shared->zenoh_set("sim/counter", v).error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(on_shared->zenoh_call("sim/counter", v).error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(on_shared->zenoh_subscribe("sim/ticks").error().kind, ClientError::Kind::Disconnected);
  EXPECT_FALSE((*opened)->is_closed()) << "the process-wide session is left open";
  auto second = zenoh_backend_new(proxy(*opened), runtime_, false, dev_->capability());
  EXPECT_TRUE(second->zenoh_get("sim/counter")) << "and serves another backend";
  second->close();

  backend_->close();  // its own session is closed
  EXPECT_TRUE(session_->is_closed());
  // The capture spans the whole test, so this covers all three backends.
  EXPECT_EQ(cap_.count(rt::log::Level::Debug, kBackendTarget, "zenoh auto time-sync"), 0u);
}

// A subscription opened while the backend closes either fails as disconnected or ends with the close: never a
// receiver that waits for ever (a second process's reader, disconnected just as it subscribed, hung on it).
TEST_F(BackendSim, ASubscriptionRacingTheCloseFailsOrEnds) {
  auto opened = runtime_->block_on(zenoh::init_zenoh_session());
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (int i = 0; i < 40; ++i) {
    auto b = zenoh_backend_new(proxy(*opened), runtime_, true, dev_->capability());
    // Optional because the result does not exist until the thread has run. It is read only after
    // join(), so it needs no lock.
    std::optional<std::expected<RawSubscription, ClientError>> sub;
    std::thread subscriber([&] { sub = b->zenoh_subscribe("sim/ticks"); });
    // Even rounds close at once, odd ones after a growing pause, from 50 µs in round 1 to 1950 µs
    // in round 39. The close thus lands at different points of the subscribing call.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    b->close();
    subscriber.join();
    if (!*sub) {
      EXPECT_EQ(sub->error().kind, ClientError::Kind::Disconnected);
      continue;
    }
    // What was sent before the close may still be read, then the channel ends.
    const auto ended = [&] {
      // Takes whatever is waiting without blocking. An empty channel that is not closed gives
      // false, and eventually() asks again until the limit.
      while (auto r = (*sub)->receiver.try_recv())
        if (!*r && r->error().is_closed()) return true;
      return false;
    };
    ASSERT_TRUE(eventually(ended, 5s)) << "round " << i << ": the subscription outlived the close";
  }
}

}  // namespace
}  // namespace zarn::client
