// The bridge's streams against the simulator: a device stream opens only while someone subscribes, is
// shared by every subscriber, forwards each message once and in order, and is retried with back-off.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "../../manager/sim_support.hpp"
#include "../child_process.hpp"
#include "../session_fixture.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/zenoh/bridge/bridge.hpp"
#include "zarn/client/zenoh/bridge/subscriptions.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace std::chrono_literals;
using client::test::frames_of;
using client::test::quick;
using client::test::reply_rule;
using client::test::start_device;

// A postcard u32 from its hex text.
std::optional<std::uint32_t> varint(const std::string& hex) {
  // Seven bits a byte, lowest first; a set top bit means more follow. "ac02" is 0x2C plus 2 << 7,
  // that is 44 + 256 = 300.
  std::uint32_t v = 0;
  // The shift bound allows at most five bytes, as many as a u32 can need. Empty text, a lone digit
  // or a number whose last byte still asks for more falls through to nullopt.
  for (std::size_t i = 0, shift = 0; i + 2 <= hex.size() && shift < 35; i += 2, shift += 7) {
    const auto b = static_cast<std::uint32_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
    v |= (b & 0x7F) << shift;
    // The last byte of the number must also be the last of the text: "0500" is refused, so a
    // payload with anything after the tick does not pass as one.
    if ((b & 0x80) == 0) return i + 2 == hex.size() ? std::optional(v) : std::nullopt;
  }
  return std::nullopt;
}

// Looks every 10 ms until the condition holds, and once more after the deadline, so it is tried at
// least once. It runs on real time, even in the tests that move a manual clock.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Runs the whole bridge under its supervisor. Subscribers are child processes, and the simulator's
// record of received frames shows what the bridge asked of the device.
class BridgeStreamsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::kRuntimeDir;
    device_ = start_device();
    ASSERT_TRUE(device_);
    auto d = manager_.connect("dev", device_->udp_address(), quick());
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
    sn_ = sanitize_key_segment(dev_->serial_number());
  }
  void TearDown() override { stop(); }

  // Unlike a bare spawn, this waits for the log line that ends the start-up. A failed ASSERT here
  // leaves only this helper; the test body goes on.
  void start() {
    auto [tx, rx] = rt::oneshot::channel<std::monostate>();
    shutdown_.emplace(std::move(tx));
    supervisor_ = spawn_task(*dev_, bridge_supervisor_task(dev_->serial_number(), dev_, std::move(rx)));
    ASSERT_TRUE(cap_.wait_for_text("Auto-started DeviceBridge"));
  }
  // Can be called twice: the exchange empties shutdown_, so the second call returns. The join
  // makes sure the supervisor is gone before the members it uses are destroyed.
  void stop() {
    if (!shutdown_) return;
    (void)std::move(*std::exchange(shutdown_, std::nullopt)).send(std::monostate{});
    (void)supervisor_.join_blocking();
  }
  // Totals since the device was started, not streams open now: the count stays at 1 after a stream
  // has closed.
  std::size_t opens() const { return frames_of(*device_, msg::SUB).size(); }
  std::size_t cancels() const { return frames_of(*device_, msg::CANCEL).size(); }

  struct Capture {
    rt::log::Capture cap;
    // Matches the text anywhere in a message, at any level or target; with one device in this
    // fixture the serial number is not needed.
    bool wait_for_text(const std::string& text) {
      return eventually([&] {
        for (const auto& r : cap.records()) {
          if (r.message.find(text) != std::string::npos) return true;
        }
        return false;
      });
    }
  } cap_;
  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
  std::string sn_;
  std::optional<rt::oneshot::Sender<std::monostate>> shutdown_;
  rt::JoinHandle<void> supervisor_;
};

TEST_F(BridgeStreamsSim, AStreamRunsOnlyWhileSomeProcessSubscribesAndIsSharedByAll) {
  start();
  // A pause before checking for zero, so that a stream opened too eagerly would have been seen.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opens(), 0u) << "nobody subscribed";

  const std::string ticks = resource_key_expr(sn_, "sim/ticks");
  // Held by pointer so that reset() can end the subscribing process in the middle of the test.
  auto first = std::make_unique<testing::ChildProcess>(std::vector<std::string>{ZARN_BRIDGE_PEER, "sub", ticks});
  ASSERT_EQ(first->line(), "ready");
  ASSERT_TRUE(first->line(3000ms)) << "a first sample";
  EXPECT_EQ(opens(), 1u);
  auto second = std::make_unique<testing::ChildProcess>(std::vector<std::string>{ZARN_BRIDGE_PEER, "sub", ticks});
  ASSERT_EQ(second->line(), "ready");
  ASSERT_TRUE(second->line(3000ms));
  EXPECT_EQ(opens(), 1u) << "the second subscriber shares the stream";

  first.reset();
  // Time for the bridge to notice that the first subscriber left; a cancel sent by mistake would
  // show by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cancels(), 0u) << "one subscriber is left";
  second.reset();
  EXPECT_TRUE(eventually([&] { return cancels() == 1u; }));
  EXPECT_TRUE(eventually([&] { return device_->streams().empty(); }));
  // Still the one open from the start: closing the stream must not be followed by a new attempt.
  EXPECT_EQ(opens(), 1u);
}

TEST_F(BridgeStreamsSim, EverySubscriberGetsEachMessageOnceAndInOrder) {
  start();
  const std::string ticks = resource_key_expr(sn_, "sim/ticks");
  testing::ChildProcess a({ZARN_BRIDGE_PEER, "sub", ticks});
  testing::ChildProcess b({ZARN_BRIDGE_PEER, "sub", ticks});
  ASSERT_EQ(a.line(), "ready");
  ASSERT_EQ(b.line(), "ready");
  // Meanwhile the holder reads the same topic itself.
  auto own = subscribe_raw(dev_, "sim/ticks");
  // The holder's own subscription is part of the check: the single open at the end shows that it
  // shares the device stream with the bridge.
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  for (testing::ChildProcess* p : {&a, &b}) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    std::vector<std::uint32_t> values;
    while (std::chrono::steady_clock::now() < until) {
      auto l = p->line(500ms);
      if (!l) break;
      auto v = varint(*l);
      ASSERT_TRUE(v) << *l;
      values.push_back(*v);
    }
    // Guards the loop below, which would pass with no values or just one.
    ASSERT_GT(values.size(), 20u);
    // Subscribers join mid-stream, so the first value is free, but each later one must be exactly
    // one more. A lost, repeated or swapped message breaks the chain.
    for (std::size_t i = 1; i < values.size(); ++i) ASSERT_EQ(values[i], values[i - 1] + 1) << "at " << i;
  }
  EXPECT_EQ(opens(), 1u);
}

// The loop alone, on a runtime whose clock the test moves.
class BridgeLoopSim : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::kRuntimeDir;
    device_ = start_device();
    ASSERT_TRUE(device_);
    auto options = quick();
    // A dropped request fails after 200 ms of real time. The manual clock below goes only to the
    // loop's runtime, so the test moves the back-off but not this timeout.
    options.request_timeout_ms = 200;
    auto d = manager_.connect("dev", device_->udp_address(), options);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
    clock_ = std::make_shared<rt::ManualClock>();
    rt::RuntimeOptions ro;
    ro.workers = 2;
    ro.thread_name = "loop-test";
    ro.clock = clock_;
    runtime_ = rt::Runtime::multi_thread(ro).value();
    // Two sessions, so the subscribers are remote to the one that publishes, as they are in use.
    bridge_.emplace(Session::open(Config{}).value());
    asker_.emplace(Session::open(Config{}).value());
  }
  // The order matters: signal the loop, wait until it has finished, and only then drop its
  // subscriptions and shut down its runtime. The two guards cover a test that failed before run().
  void TearDown() override {
    if (flag_) flag_->send(true);
    if (loop_.valid()) {
      EXPECT_TRUE(eventually([&] { return loop_.is_finished(); }));
    }
    subs_.clear();
    runtime_->shutdown(2s);
  }

  // Declares one subscription per path, all sharing one wake-up, then spawns the loop on the
  // test's runtime. The keys use the fixed segment "SN" in place of the device's serial number, so
  // subscribers must use it too.
  void run(std::vector<std::string> paths) {
    for (const auto& p : paths) {
      subs_.push_back(declare_bridge_subscription(*bridge_, resource_key_expr("SN", p), p, wake_).value());
    }
    auto [tx, rx] = rt::watch::channel<bool>(false);
    flag_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    loop_ = rt::spawn(runtime_, bridge_subscription_loop(subs_, wake_, dev_, *rx_, runtime_));
  }
  // Moves the loop's clock and lets it look.
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    // The clock jumps at once, but the workers need real time to act on it. Checks that nothing
    // happened rely on this pause.
    std::this_thread::sleep_for(30ms);
  }

  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
  std::shared_ptr<rt::ManualClock> clock_;
  rt::RuntimeHandle runtime_;
  std::optional<Session> bridge_, asker_;
  WakeUp wake_ = WakeUp::create();
  std::vector<BridgeSubscription> subs_;
  std::optional<rt::watch::Sender<bool>> flag_;
  std::optional<rt::watch::Receiver<bool>> rx_;
  rt::JoinHandle<void> loop_;
};

TEST_F(BridgeLoopSim, OpensThatTimeOutAreRetriedWithADoublingBackOff) {
  sim::ReplyRule drop = reply_rule(msg::SUB);
  // The simulator ignores every SUB, so each open ends in a timeout, a failure that is worth
  // retrying.
  drop.drop = true;
  sim::Faults faults;
  faults.rules = {drop};
  device_->set_faults(faults);
  rt::log::Capture cap;
  run({"sim/ticks"});
  auto subscriber = asker_->declare_subscriber(resource_key_expr("SN", "sim/ticks")).value();

  const auto attempts = [&] { return frames_of(*device_, msg::SUB).size(); };
  const auto failures = [&] {
    std::size_t n = 0;
    // One such line is logged per failed open, so the count tells when the loop has entered its
    // next wait.
    for (const auto& r : cap.records()) n += r.message.starts_with("Bridge SUB sim/ticks will retry: ") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return attempts() == 1; }));
  // Doubles from 100 ms up to 3200 ms; the next step would be 6400 but is capped at 5000, and the
  // repeated last entry shows that it stays there.
  const std::chrono::milliseconds schedule[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  for (std::size_t k = 0; k < std::size(schedule); ++k) {
    // The clock may move only after the failure is logged, because the wait starts there; moved
    // earlier, the step would be spent before the retry was scheduled. In the first round 99 ms
    // leave one attempt, and 1 ms more makes the second.
    ASSERT_TRUE(eventually([&] { return failures() == k + 1; })) << "attempt " << k + 1 << " fails";
    advance(schedule[k] - 1ms);
    EXPECT_EQ(attempts(), k + 1) << "too early before retry " << k + 1;
    advance(1ms);
    ASSERT_TRUE(eventually([&] { return attempts() == k + 2; })) << "retry " << k + 1 << " after " << schedule[k].count();
  }
}

TEST_F(BridgeLoopSim, APermanentRefusalIsNotRetriedUntilTheSubscribersChange) {
  sim::ReplyRule refuse = reply_rule(msg::SUB);
  // A refusal is an answer, unlike the dropped request above, and is treated as final.
  refuse.status = 5;
  sim::Faults faults;
  faults.rules = {refuse};
  device_->set_faults(faults);
  rt::log::Capture cap;
  run({"sim/ticks"});
  const auto attempts = [&] { return frames_of(*device_, msg::SUB).size(); };
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : cap.records()) {
      // Level and wording both differ from the retry message, so this counts only failures the
      // loop has given up on.
      n += r.level == rt::log::Level::Warn && r.message.starts_with("Bridge SUB sim/ticks failed: ") ? 1 : 0;
    }
    return n;
  };
  {
    auto subscriber = asker_->declare_subscriber(resource_key_expr("SN", "sim/ticks")).value();
    ASSERT_TRUE(eventually([&] { return warnings() == 1; }));
    // Each step is twice the longest back-off, so any retry still scheduled would fire.
    advance(10s);
    advance(10s);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(warnings(), 1u);
  }
  // Lets the loop see that there is no subscriber left. If the next one came first, the loop might
  // see no change and would not try again.
  advance(100ms);  // nobody matches now
  auto again = asker_->declare_subscriber(resource_key_expr("SN", "sim/ticks")).value();
  EXPECT_TRUE(eventually([&] { return attempts() == 2; }));
}

TEST_F(BridgeLoopSim, TwoResourcesWantedAtOnceAreOpenedOneAfterTheOther) {
  sim::ReplyRule slow = reply_rule(msg::SUB);
  // Holds the first answer back long enough to look at what has been sent meanwhile.
  slow.delay = 100ms;
  sim::Faults faults;
  faults.rules = {slow};
  device_->set_faults(faults);
  run({"sim/ticks", "sim/blob"});
  // One wildcard subscriber matches both resources, so both are wanted at the same moment.
  auto all = asker_->declare_subscriber(resource_key_expr("SN", "sim/**")).value();
  // The second request goes out only once the first has its answer.
  ASSERT_TRUE(eventually([&] { return frames_of(*device_, msg::SUB).size() == 1; }));
  // Half the answer's delay: a second request sent without waiting would be there by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames_of(*device_, msg::SUB).size(), 1u);
  EXPECT_TRUE(eventually([&] { return frames_of(*device_, msg::SUB).size() == 2; }));
  EXPECT_TRUE(eventually([&] { return device_->streams().size() == 2; }));
  // Stopping aborts both forwarders, whose streams are cancelled on the device.
  flag_->send(true);
  ASSERT_TRUE(eventually([&] { return loop_.is_finished(); }));
  // Waited for, not checked at once, since the cancels may reach the device after the loop has
  // ended.
  EXPECT_TRUE(eventually([&] { return frames_of(*device_, msg::CANCEL).size() == 2; }));
}

}  // namespace
}  // namespace zarn::client::zenoh
