// A device held through the client manager (the simulator on loopback UDP), shared by its bridge and
// asked by other sessions: in this process, and in other processes where it matters that they are others.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "../../manager/sim_support.hpp"
#include "../child_process.hpp"
#include "../session_fixture.hpp"
#include "zarn/client/manager/device_runtime.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/zenoh/bridge/bridge.hpp"
#include "zarn/client/zenoh/bridge/query.hpp"
#include "zarn/client/zenoh/capability/snapshot.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace std::chrono_literals;
using client::test::quick;
using client::test::reply_rule;
using client::test::start_device;
using testing::bytes;
using testing::text;

// One reply, reduced to whether it was a value and its bytes as text. Tests compare whole vectors
// of these, so a missing, extra or differing reply fails the same check.
struct Answer {
  bool ok = false;
  std::string payload;
  friend bool operator==(const Answer&, const Answer&) = default;
  // gtest prints answers through this on a mismatch; the byte count shows differences the eye
  // misses, such as a trailing space.
  friend std::ostream& operator<<(std::ostream& o, const Answer& a) {
    return o << (a.ok ? "ok " : "err ") << a.payload << " (" << a.payload.size() << " bytes)";
  }
};

// Two lowercase digits per byte, zero-padded (0x0a gives "0a"), the same form the peer process
// prints, so its lines can be compared directly.
std::string hex(const Bytes& b) {
  std::string out;
  for (std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Holds one simulated device, connected through the manager, and a separate session that asks.
// SetUp does not start the bridge: a test calls start() itself, so it can declare subscribers,
// hold the permit or launch a process beforehand. Members are destroyed in reverse order, so the
// simulator outlives the manager that talks to it.
class BridgeSim : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::kRuntimeDir;
    device_ = start_device();
    ASSERT_TRUE(device_);
    auto options = quick();
    options.request_timeout_ms = 4000;  // a slow device's reads still succeed
    auto d = manager_.connect("dev", device_->udp_address(), options);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
    sn_ = sanitize_key_segment(dev_->serial_number());
    auto s = Session::open(Config{});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    asker_.emplace(std::move(*s));
  }
  // The bridge is stopped and joined before the asking session closes. A test that has already
  // called stop() loses nothing here, as the second call returns at once.
  void TearDown() override {
    stop();
    asker_.reset();
  }

  // Returns as soon as the supervisor task is spawned, not when the bridge is up; a test that
  // needs a running bridge checks started() next. The sender stays in shutdown_ so that stop() can
  // signal the task.
  void start() {
    auto [tx, rx] = rt::oneshot::channel<std::monostate>();
    shutdown_.emplace(std::move(tx));
    supervisor_ = spawn_task(*dev_, bridge_supervisor_task(dev_->serial_number(), dev_, std::move(rx)));
  }
  // Waits until this test's bridge has started (its supervisor says so once the start-up has ended).
  bool started() {
    // The serial number is part of the text, so the start-up of another device's bridge does not
    // count.
    const std::string said = "Auto-started DeviceBridge for '" + dev_->serial_number() + "'";
    // At most 500 looks 10 ms apart, about five seconds, then false.
    for (int i = 0; i < 500; ++i) {
      if (cap_.contains(rt::log::Level::Info, "zarn_sdk::manager", said)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The exchange empties shutdown_ before the signal goes out, so a later call finds nothing to
  // stop. The join blocks until the supervisor has ended; only then may a test check what the stop
  // logged and left behind.
  void stop() {
    if (!shutdown_) return;
    (void)std::move(*std::exchange(shutdown_, std::nullopt)).send(std::monostate{});
    (void)supervisor_.join_blocking();
  }

  // Sends one get and gathers every reply to it. An empty vector means that nobody answered, which
  // is how tests see that no queryable is left. No payload and an empty payload are different
  // requests here: only a given one is set on the options.
  std::vector<Answer> ask(const std::string& selector, std::optional<std::string> payload = std::nullopt) {
    GetOptions o{.timeout = 3000ms};
    if (payload) o.payload = bytes(*payload);
    auto replies = asker_->get(selector, o).value();
    std::vector<Answer> out;
    // The drain may wait longer (5000 ms) than the get's own timeout (3000 ms), so the query ends
    // first and no late reply is cut off.
    for (auto& r : testing::drain(replies, 5000ms).values) {
      out.push_back(r.result ? Answer{true, text(r.result->payload)} : Answer{false, text(r.result.error().payload)});
    }
    return out;
  }
  // The rest is appended as it stands, so it may carry wildcards or parameters, as in
  // key("@capability?kind=nodes&index=9").
  std::string key(std::string_view rest) const { return "zarn/" + sn_ + "/" + std::string(rest); }

  rt::log::Capture cap_;
  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
  std::string sn_;
  std::optional<Session> asker_;
  std::optional<rt::oneshot::Sender<std::monostate>> shutdown_;
  rt::JoinHandle<void> supervisor_;
};

TEST_F(BridgeSim, StartsWithOnlineAndStopsWithOfflineLeavingNothingDeclared) {
  // Both subscribers are declared before the start; declared later, they could miss the first
  // "online" or the token's arrival.
  auto status = asker_->declare_subscriber(status_key_expr(sn_)).value();
  auto alive = asker_->declare_liveliness_subscriber(alive_key_expr(sn_)).value();
  auto& cap = cap_;
  start();
  // Waits for the token rather than for started(), because the next check is that asking works
  // from the moment the token is visible.
  auto put = testing::recv_for(alive.receiver(), 5000ms);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->kind, SampleKind::Put);
  // The token comes last: whoever sees it can already ask.
  EXPECT_EQ(ask(key("@capability")), (std::vector<Answer>{{true, text(capability_snapshot_json(*dev_).value())}}));
  auto online = testing::recv_for(status.receiver());
  ASSERT_TRUE(online);
  EXPECT_EQ(text(online->payload), "online");
  EXPECT_TRUE(started());
  // The expected counts are taken from the device's own table, so the log line is still checked
  // exactly when the simulator's resources change.
  const auto table = dev_->capability();
  const auto subscribable =
      std::count_if(table.resources.begin(), table.resources.end(), [](const ResourceEntry& r) { return r.can_sub(); });
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_client::zenoh::bridge",
                           "Bridge started: " + std::to_string(table.resources.size()) +
                               " resources, 2 queryables, " + std::to_string(subscribable) +
                               " subscribable resources, 2 management tasks"));

  stop();
  std::optional<Sample> gone;
  do {
    gone = testing::recv_for(alive.receiver(), 5000ms);
  } while (gone && gone->kind == SampleKind::Put);  // a link made late may bring the token again
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, SampleKind::Delete);
  auto offline = testing::recv_for(status.receiver());
  ASSERT_TRUE(offline);
  EXPECT_EQ(text(offline->payload), "offline");
  // No waiting is needed: stop() has joined the supervisor, so its last line is already recorded.
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_sdk::manager",
                           "DeviceBridge for '" + dev_->serial_number() + "' stopped gracefully"));
  EXPECT_TRUE(ask(key("hw_version")).empty());  // no queryable is left
  // A liveliness get lists the tokens that exist now, so this checks the state itself and not just
  // the Delete event seen above.
  EXPECT_TRUE(testing::drain(asker_->liveliness_get(alive_key_expr(sn_), 500ms).value(), 1000ms).values.empty());
}

// Each reply is compared with its constant, and the constant's size with a number written here.
// Without the number, an edited text would pass, since bridge and test share the constant.
TEST_F(BridgeSim, RefusalsAreTheFixedTextsByteForByte) {
  start();
  ASSERT_TRUE(started());
  struct Case {
    std::string selector;
    std::optional<std::string> payload;
    std::string_view reply;
    std::size_t length;
  };
  // The pairs show which refusal wins. A payload on a readable path is refused as direct-only, but
  // on an unknown path the answer is "not found" with or without a payload, so the lookup decides
  // first.
  const Case cases[] = {
      {key("*"), {}, kReplyNotExact, 58},
      {key("**"), {}, kReplyNotExact, 58},
      {key("hw_version"), "x", kReplyDirectOnly, 136},
      {key("no/such/path"), "x", kReplyNotFound, 34},
      {key("no/such/path"), {}, kReplyNotFound, 34},
      {key("joint_command"), {}, kReplyNotReadable, 37},
      {key("@capability?kind=nodes&index=9"), {}, kReplyUnsupportedCapability, 28},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.size(), c.length) << c.selector;
    EXPECT_EQ(ask(c.selector, c.payload), (std::vector<Answer>{{false, std::string(c.reply)}})) << c.selector;
  }
  // The refusals above must leave the bridge serving: the capability record is still answered in
  // full.
  EXPECT_EQ(ask(key("@capability")), (std::vector<Answer>{{true, text(capability_snapshot_json(*dev_).value())}}));

  // A read goes to the device; a refusal of the device is told without its own text.
  auto value = ask(key("hw_version"));
  // Asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(value.size(), 1u);
  EXPECT_TRUE(value[0].ok);
  EXPECT_EQ(value[0].payload, text(get_raw(*dev_, "hw_version").value()));
  sim::ReplyRule refuse = reply_rule(msg::GET);
  // Any GET now gets a refusal from the simulator. The asker must see only the fixed text, with
  // nothing of the device's status in it.
  refuse.status = 5;
  sim::Faults faults;
  faults.rules = {refuse};
  // Set only after the successful read above, which would otherwise be refused too.
  device_->set_faults(faults);
  EXPECT_EQ(ask(key("hw_version")), (std::vector<Answer>{{false, std::string(kReplyRequestFailed)}}));
  EXPECT_EQ(kReplyRequestFailed.size(), 28u);
}

TEST(BridgeResourceTable, PathsAreKeyedWithoutTheirLeadingSlashAndTheLaterRowWins) {
  const auto row = [](std::string path, std::uint16_t id) {
    ResourceEntry e;
    e.path = std::move(path);
    e.resource_id = id;
    return e;
  };
  const ResourceEntry a = row("/rate/capabilities", 1), b = row("rate/capabilities", 2), c = row("//x", 3);
  // All leading slashes go, so "//x" is keyed "x". The first two rows share the key
  // "rate/capabilities"; b is passed last and its id 2 replaces a's id 1, so three rows leave two
  // entries.
  auto table = bridge_resource_table({a, c, b});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("rate/capabilities").resource_id, 2);
  EXPECT_EQ(table.at("x").resource_id, 3);
}

TEST_F(BridgeSim, AShutdownWhileTheStartWaitsForThePermitLeavesNothing) {
  // While the test holds the permit, the bridge's start-up cannot get past waiting for it.
  auto held = bridge_start_permit().try_lock();
  ASSERT_TRUE(held);
  // Taken before start(), which hands the supervisor a share of the device. The count must come
  // back to this number, or something of the stopped start still holds the device.
  const long holders = dev_.use_count();
  // A fresh capture, so that nothing logged while SetUp connected the device can fail the loop
  // below.
  rt::log::Capture cap;
  start();
  // Gives the start-up time to reach the permit, so that the stop hits it while it waits.
  std::this_thread::sleep_for(300ms);
  stop();
  for (const auto& r : cap.records()) {
    EXPECT_NE(r.target, "zarn_sdk::manager") << r.message;
    EXPECT_NE(r.target, "zarn_client::zenoh::bridge") << r.message;
  }
  // A failed try_lock shows that the cancelled start did not release a permit it never got.
  EXPECT_FALSE(bridge_start_permit().try_lock());  // still the test's
  EXPECT_TRUE(ask(key("hw_version")).empty());
  // The stopped start has ended; the bridge task it began learns of the cancellation on its own runtime, and
  // lets go of the device then. Once it has, the permit is free again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (dev_.use_count() > holders && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dev_.use_count(), holders);
  held.reset();
  // With the test's own hold gone, the permit can be taken at once: no leftover waiter has picked
  // it up.
  EXPECT_TRUE(bridge_start_permit().try_lock());
}

TEST_F(BridgeSim, StartUpsWaitForTheOnePermit) {
  sim::SimOptions glove;
  glove.identity.type = sim::DeviceType::Glove;
  auto other = start_device(std::move(glove));
  ASSERT_TRUE(other);
  auto second = manager_.connect("other", other->udp_address(), quick());
  ASSERT_TRUE(second.has_value());
  const std::string other_alive = alive_key_expr(sanitize_key_segment((*second)->serial_number()));
  // Asks whether the token exists at this moment; the drain's 500 ms outlasts the query's 300 ms.
  const auto shared = [&](const std::string& alive) {
    return !testing::drain(asker_->liveliness_get(alive, 300ms).value(), 500ms).values.empty();
  };

  auto held = bridge_start_permit().try_lock();
  ASSERT_TRUE(held);
  start();
  // The fixture's start() keeps one supervisor, so the second has its own channel and handle and
  // must be signalled and joined at the end of this test.
  auto [tx, rx] = rt::oneshot::channel<std::monostate>();
  auto task = spawn_task(**second, bridge_supervisor_task((*second)->serial_number(), *second, std::move(rx)));
  // Time enough for both start-ups to reach the permit, so that the two missing tokens mean
  // waiting and not slowness.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shared(alive_key_expr(sn_)));
  EXPECT_FALSE(shared(other_alive));
  held.reset();
  ASSERT_TRUE(started());
  // The fixture's bridge is up, but the other may have been second in line, so its token is polled
  // for.
  for (int i = 0; i < 100 && !shared(other_alive); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(shared(other_alive));
  (void)std::move(tx).send(std::monostate{});
  (void)task.join_blocking();
}

// Replies to gets sent now, collected later.
std::vector<std::vector<Answer>> collect(std::vector<rt::mpsc::Receiver<Reply>>& pending) {
  std::vector<std::vector<Answer>> out;
  for (auto& rx : pending) {
    std::vector<Answer> answers;
    // Replies wait in each receiver until drained, so reading them one get after another loses
    // nothing and keeps the order of sending.
    for (auto& r : testing::drain(rx, 8000ms).values) {
      // A value's bytes are replaced by the word "value", so tests can compare outcomes without
      // knowing what the device returned. Error texts are kept.
      answers.push_back(r.result ? Answer{true, "value"} : Answer{false, text(r.result.error().payload)});
    }
    out.push_back(std::move(answers));
  }
  return out;
}

TEST_F(BridgeSim, AtMostFourReadsRunAndOneThatWaitedOverASecondIsBusy) {
  start();
  ASSERT_TRUE(started());
  sim::ReplyRule slow = reply_rule(msg::GET);
  // The delay lies between two limits: longer than the second a read may wait for a slot, shorter
  // than the 4000 ms request timeout of SetUp. So the first four reads succeed while the fifth
  // gives up at about one second, before a slot frees at 1.5.
  slow.delay = 1500ms;
  sim::Faults faults;
  faults.rules = {slow};
  device_->set_faults(faults);

  std::vector<rt::mpsc::Receiver<Reply>> pending;
  for (int i = 0; i < 5; ++i) pending.push_back(asker_->get(key("hw_version"), {.timeout = 8000ms}).value());
  // 64 more fill the queue; the one after them goes to the rejected queue and is busy at once.
  for (int i = 0; i < 65; ++i) pending.push_back(asker_->get(key("hw_version"), {.timeout = 8000ms}).value());
  // Answers keep the order of sending: 0 to 3 hold the slots, 4 waited too long, and the last, 69,
  // found the queue full. Those from 5 to 68 are not checked.
  const auto answers = collect(pending);
  const std::vector<Answer> ok{{true, "value"}}, busy{{false, std::string(kReplyBusy)}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], ok) << i;
  EXPECT_EQ(answers[4], busy);
  EXPECT_EQ(answers.back(), busy);
  EXPECT_EQ(kReplyBusy.size(), 37u);
}

TEST_F(BridgeSim, AStopAnswersWhatIsQueuedAndWhatEndsAfterItAsDisconnected) {
  start();
  ASSERT_TRUE(started());
  sim::ReplyRule slow = reply_rule(msg::GET);
  slow.delay = 1000ms;
  sim::Faults faults;
  faults.rules = {slow};
  device_->set_faults(faults);

  std::vector<rt::mpsc::Receiver<Reply>> pending;
  // Seven is four reads for the slots and three that must queue, so one stop covers both kinds.
  for (int i = 0; i < 7; ++i) pending.push_back(asker_->get(key("hw_version"), {.timeout = 8000ms}).value());
  std::this_thread::sleep_for(300ms);  // four in flight, three queued
  stop();
  const std::vector<Answer> disconnected{{false, std::string(kReplyDisconnected)}};
  // Each get must have exactly one reply. That includes the four already at the device, whose
  // values could only come after the stop.
  for (const auto& a : collect(pending)) EXPECT_EQ(a, disconnected);
  EXPECT_EQ(kReplyDisconnected.size(), 25u);
}

TEST_F(BridgeSim, ADeviceThatGoesQuietIsUnsharedWithoutTheSupervisor) {
  auto status = asker_->declare_subscriber(status_key_expr(sn_)).value();
  auto alive = asker_->declare_liveliness_subscriber(alive_key_expr(sn_)).value();
  start();
  ASSERT_TRUE(started());
  sim::Faults quiet;
  // The simulator keeps running but stops answering, so the loss has to be noticed by the client
  // side; nothing here calls stop().
  quiet.silent = true;
  device_->set_faults(quiet);
  std::optional<Sample> offline;
  // Earlier "online" messages are skipped. The loop ends at "offline", or after ten seconds with
  // no message.
  for (auto s = testing::recv_for(status.receiver(), 10000ms); s; s = testing::recv_for(status.receiver(), 10000ms)) {
    if (text(s->payload) == "offline") {
      offline = s;
      break;
    }
  }
  EXPECT_TRUE(offline);
  bool deleted = false;
  // Reads on until three seconds pass without an event, since Puts may come before the Delete.
  for (auto s = testing::recv_for(alive.receiver(), 3000ms); s; s = testing::recv_for(alive.receiver(), 3000ms)) {
    deleted = deleted || s->kind == SampleKind::Delete;
  }
  EXPECT_TRUE(deleted);
  // The supervisor outlives the bridge it started; the stop() in TearDown is what ends it.
  EXPECT_FALSE(supervisor_.is_finished());  // it waits for its shutdown signal
}

TEST_F(BridgeSim, AnotherProcessSeesTheTokenComeAndGoAndReadsThroughTheBridge) {
  testing::ChildProcess watcher({ZARN_BRIDGE_PEER, "alive", alive_key_expr(sn_)});
  // "ready" means the watcher's subscription is declared, so the start below cannot outrun it.
  ASSERT_EQ(watcher.line(5000ms), "ready");
  start();
  EXPECT_EQ(watcher.line(5000ms), "put " + alive_key_expr(sn_));
  {
    testing::ChildProcess reader({ZARN_BRIDGE_PEER, "get", key("hw_version")});
    EXPECT_EQ(reader.line(5000ms), "ok " + hex(get_raw(*dev_, "hw_version").value()));
    // "end" straight after the one value shows that exactly one reply came.
    EXPECT_EQ(reader.line(5000ms), "end");
  }
  stop();
  EXPECT_EQ(watcher.line(5000ms), "delete " + alive_key_expr(sn_));
}

}  // namespace
}  // namespace zarn::client::zenoh
