// The ZH1 hand composite over a driver stand-in built on the simulator's live robot hand: its refusals, the shared
// realtime controller, the deferred close, and the three streams with their workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "devices/zarn_hand/composite.hpp"
#include "devices/zh1_driver_stand_in.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::zh1 {
namespace zh1_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using client::ClientError;
using core::schemas::HandJointCommand;
using core::schemas::HandJointStates;
using core::schemas::TactileGloveStatus;
using Clock = std::chrono::steady_clock;
using Rx = rt::broadcast::Receiver<client::RawStreamMessage>;
namespace log = rt::log;

struct Zh1 {
  std::shared_ptr<test::StandInHand> hand = std::make_shared<test::StandInHand>();
  std::shared_ptr<test::StandInGlove> glove;
  std::shared_ptr<HandComposite> c;

  explicit Zh1(bool with_glove = false, bool arc = true) {
    std::optional<TactileGlove> g;
    if (with_glove) {
      glove = std::make_shared<test::StandInGlove>();
      g = TactileGlove{glove, std::make_shared<std::atomic<bool>>(false)};
    }
    c = new_hand_composite(hand, std::move(g), "ZH1K0001");
    if (arc) c->set_arc_self(c);
  }
  ~Zh1() { (void)c->disconnect(); }
};

std::string error_text(const std::expected<std::vector<std::uint8_t>, ClientError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}
std::string error_text(const std::expected<void, ClientError>& r) { return r ? std::string("ok") : r.error().to_string(); }

template <class T>
std::vector<std::uint8_t> postcard(const T& v) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(v, out);
  return out;
}

template <class T>
struct Timed {
  T value;
  Clock::time_point at;
};

// What a receiver gets until `until` or its `n`th frame, decoded, with the time each arrived; `lost` counts what
// the receiver lagged by, before the first frame and after.
template <class T>
std::vector<Timed<T>> collect_until(Rx& rx, Clock::time_point until, std::size_t n, std::uint64_t* lost = nullptr) {
  std::vector<Timed<T>> out;
  while (out.size() < n && Clock::now() < until) {
    auto m = rx.try_recv();
    if (!m) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    if (!*m) {
      if (lost && m->error().is_lagged()) *lost += m->error().lagged;
      continue;
    }
    auto v = core::deserialize_postcard<T>(***m);
    EXPECT_TRUE(v);
    if (v) out.push_back({std::move(*v), Clock::now()});
  }
  return out;
}

// What a receiver gets for `d`.
template <class T>
std::vector<Timed<T>> collect(Rx& rx, std::chrono::milliseconds d) {
  return collect_until<T>(rx, Clock::now() + d, std::numeric_limits<std::size_t>::max());
}

// The first `n` frames a receiver gets, waited for at most `limit`: a busy machine is slow, never that slow.
template <class T>
std::vector<Timed<T>> collect_n(Rx& rx, std::size_t n, std::chrono::milliseconds limit = 10s) {
  return collect_until<T>(rx, Clock::now() + limit, n);
}

// Takes what the receiver holds now.
void drain(Rx& rx) {
  while (rx.try_recv()) {
  }
}

// The subscription's receiver goes away.
void drop(std::expected<client::RawSubscription, ClientError>& sub) { auto gone = std::move(sub->receiver); }

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 3s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Zh1Composite, GetSetAndPublishRefusals) {
  Zh1 bare;
  Zh1 gloved(true);
  const struct {
    Zh1* on;
    std::string_view path;
    std::string_view result;
  } gets[] = {
      {&bare, "joint/states", "Protocol error: joint/states is SUB-only; use subscribe()"},
      {&bare, "tactile.status", "Protocol error: tactile/status is SUB-only; use subscribe()"},
      {&bare, "tactile/handedness", "Protocol error: tactile_not_present"},
      {&gloved, "tactile/pressure_frame", "Resource path not found: tactile.pressure_frame"},
      {&gloved, "tactile/handedness", "ok"},
      {&bare, "joint_command", "Resource path not found: joint_command"},
      {&bare, "nothing/here", "Resource path not found: nothing/here"},
  };
  for (const auto& g : gets) EXPECT_EQ(error_text(g.on->c->get(g.path)), g.result) << g.path;
  EXPECT_EQ(bare.c->get("product_sn"), postcard(std::string("ZH1K0001")));
  EXPECT_EQ(bare.c->get("input_voltage"), postcard(24.5f));
  EXPECT_EQ(gloved.c->get("tactile/device_info"),
            postcard(core::schemas::TactileGloveDeviceInfo{"TG0001", {1, 0, 0, 0}, {1, 2, 0, 0}}));

  EXPECT_EQ(error_text(bare.c->set("joint_command", {})), "Operation not supported by backend: SET not supported for joint_command");

  HandJointCommand cmd;
  cmd.position.assign(19, 0.1);
  EXPECT_EQ(error_text(bare.c->publish("joint_command", postcard(cmd))),
            "Protocol error: invalid argument: expected 20 position values, got 19");
  cmd.position.assign(20, 0.1);
  EXPECT_EQ(error_text(bare.c->publish("joint_command", postcard(cmd))), "ok");
  EXPECT_EQ(error_text(bare.c->publish("joint/states", postcard(cmd))),
            "Operation not supported by backend: PUB not supported for joint/states");
  EXPECT_TRUE(error_text(bare.c->publish("joint_command", std::vector<std::uint8_t>{0xFF})).starts_with("Protocol error: decode: "));

  Zh1 no_arc(false, false);
  auto clone = no_arc.c->clone_for_publish();
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().to_string(),
            "Operation not supported by backend: clone_for_publish: arc_self not initialised — "
            "SdkManager::connect_cpp_native must call composite.set_arc_self() after Arc::new");
  auto other = new_hand_composite(std::make_shared<test::StandInHand>(), std::nullopt, "X");
  no_arc.c->set_arc_self(no_arc.c);
  no_arc.c->set_arc_self(other);
  EXPECT_EQ(no_arc.c->clone_for_publish().value().get(), no_arc.c.get()) << "the first handle stays";
  (void)other->disconnect();

  (void)bare.c->disconnect();
  EXPECT_FALSE(bare.c->is_connected());
  EXPECT_EQ(error_text(bare.c->get("product_sn")), "Disconnected");
  EXPECT_EQ(error_text(bare.c->set("joint_command", {})), "Disconnected");
  EXPECT_EQ(error_text(bare.c->publish("joint_command", postcard(cmd))), "Disconnected");
  auto sub = bare.c->subscribe("joint/states");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().to_string(), "Disconnected");
  const std::pair<std::string_view, std::string_view> subs[] = {
      {"tactile/pressure_frame", "Protocol error: tactile_not_present"},
      {"tactile/handedness", "Operation not supported by backend: SUB not supported for tactile/handedness"},
      {"input_voltage", "Operation not supported by backend: SUB not supported for input_voltage"}};
  Zh1 fresh;
  for (const auto& [path, text] : subs) {
    auto s = fresh.c->subscribe(path);
    EXPECT_EQ(s ? std::string("ok") : s.error().to_string(), text) << path;
  }
}

TEST(Zh1Composite, OneSharedRealtimeControllerAndTheDeferredClose) {
  Zh1 h;
  auto a = h.c->acquire_realtime(500, false);
  ASSERT_TRUE(a);
  auto b = h.c->acquire_realtime(1000, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get()) << "shared mode hands out the 500 Hz controller";
  auto strict = h.c->acquire_realtime(1000, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().to_string(),
            "invalid argument: a realtime controller is already active at 500 Hz; close it (and any joint/states "
            "subscription that implicitly opened it) before attaching a 1000 Hz controller, or open the realtime "
            "controller before subscribing to joint/states");
  EXPECT_TRUE(h.c->acquire_realtime(500, true)) << "the same rate is no conflict";
  h.c->release_realtime(std::move(*a));
  h.c->release_realtime(std::move(*b));
  EXPECT_EQ(h.hand->detaches, 0) << "a user is left";
  h.c->release_realtime(h.hand->controller());
  EXPECT_EQ(h.hand->detaches, 1);
  EXPECT_EQ(h.hand->attaches, 1);

  {
    SCOPED_TRACE("disconnect with no controller held closes at once");
    Zh1 idle;
    (void)idle.c->disconnect();
    EXPECT_EQ(idle.hand->closes, 1);
    EXPECT_EQ(idle.hand->disables, 1);
  }
  {
    SCOPED_TRACE("with the joint-states worker holding it, the worker closes the hand when it ends");
    log::Capture cap;
    Zh1 busy;
    auto sub = busy.c->subscribe("joint/states");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(eventually([&] { return busy.hand->controller() != nullptr; }));
    busy.hand->controller()->stall_ms = 300;  // the worker is inside a read, holding the controller
    ASSERT_TRUE(eventually([&] { return busy.hand->controller()->stall_ms == 0; })) << "the stalled read began";
    (void)busy.c->disconnect();
    EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlerTarget,
                             "[ZH1K0001] zarn_hand disconnect: realtime controller still referenced; USB claim will "
                             "release after the realtime controller stops"));
    EXPECT_EQ(busy.hand->closes, 0);
    EXPECT_TRUE(eventually([&] { return busy.hand->closes == 1; }));
  }
}

TEST(Zh1Streams, OneWorkerThatStopsWhenIdleAndStartsAgainFromZero) {
  Zh1 h;
  auto first = h.c->subscribe("joint/states");
  auto second = h.c->subscribe("joint.states");
  ASSERT_TRUE(first);
  EXPECT_FALSE(second) << "joint/states has one spelling";
  second = h.c->subscribe("joint/states");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->stream_id, kJointStatesStream);
  EXPECT_EQ(second->stream_id, kJointStatesStream);
  EXPECT_EQ(h.hand->attaches, 1) << "no second worker, no second controller";
  ASSERT_FALSE(collect_n<HandJointStates>(second->receiver, 1).empty());

  // Both receivers go: the worker stops 500 ms later and gives the controller back (later on a busy machine,
  // never sooner).
  const auto gone = Clock::now();
  drop(first);
  drop(second);
  ASSERT_TRUE(eventually([&] { return h.hand->detaches == 1; }, 10s));
  const auto stopped = Clock::now() - gone;
  EXPECT_GE(stopped, 500ms);
  EXPECT_LT(stopped, 5s) << "about 520 ms on an idle machine";

  std::this_thread::sleep_for(200ms);
  auto again = h.c->subscribe("joint/states");
  ASSERT_TRUE(again);
  std::uint64_t lost = 0;
  const auto frames = collect_until<HandJointStates>(again->receiver, Clock::now() + 10s, 1, &lost);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().value.header.seq, lost) << "a new worker counts from 0";
  EXPECT_EQ(frames.front().value.position.size(), 20u);
  EXPECT_TRUE(frames.front().value.velocity.empty());
  EXPECT_EQ(h.hand->attaches, 2);

  // A subscriber that comes at 499 ms of idleness still gets frames, whichever worker sends them.
  for (int round = 0; round < 3; ++round) {
    drop(again);
    std::this_thread::sleep_for(499ms);
    again = h.c->subscribe("joint/states");
    ASSERT_TRUE(again);
    EXPECT_FALSE(collect_n<HandJointStates>(again->receiver, 1).empty()) << round;
  }
}

// How close the worker comes to 1000 frames a second is measured by bench/zh1_streams_bench against a plain 1 ms
// sleep loop: a loaded machine wakes it late, and a frame woken a period late is lost, not made up for. What holds
// anywhere is checked here: never faster than the schedule, and no run of frames made up for after a stall.
TEST(Zh1Streams, AThousandFramesASecondWithoutCatchUpBursts) {
  Zh1 h;
  auto sub = h.c->subscribe("joint/states");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(collect_n<HandJointStates>(sub->receiver, 1).empty());  // the worker's start
  // Frames sent in 2 s by their sequence numbers and the worker's own send times. Each is sent at its deadline or
  // later; measured from the first frame that was least late, the frames never outrun 1 ms apiece.
  const auto frames = collect<HandJointStates>(sub->receiver, 2000ms);
  ASSERT_GT(frames.size(), 2u);
  const auto lateness = [](const Timed<HandJointStates>& f) {
    return static_cast<double>(f.value.header.timestamp_us) - 1000.0 * f.value.header.seq;
  };
  const auto head = std::ranges::min_element(frames.begin(), frames.begin() + std::min<std::ptrdiff_t>(100, std::ssize(frames) - 1), {}, lateness);
  const auto& a = head->value.header;
  const auto& b = frames.back().value.header;
  const double per_2s = (b.seq - a.seq) * 2e6 / static_cast<double>(b.timestamp_us - a.timestamp_us);
  EXPECT_LE(per_2s, 2040.0) << "frames in 2 s of the worker's clock";

  // A read that stalls 30 ms: afterwards the schedule starts from then, no run of frames made up for.
  h.hand->controller()->stall_ms = 30;
  const auto after = collect_n<HandJointStates>(sub->receiver, 150);
  ASSERT_EQ(after.size(), 150u);
  EXPECT_EQ(h.hand->controller()->stall_ms, 0) << "the stall is among these frames";
  int run = 0, longest = 0;
  for (std::size_t i = 1; i < after.size(); ++i) {
    const auto gap = after[i].value.header.timestamp_us - after[i - 1].value.header.timestamp_us;
    run = gap < 500 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 3) << "frames closer than 0.5 ms in a row are a burst";

  // 19 values from the controller publish nothing. Once a short read is done, every whole frame read before it
  // has been sent: those are drained, and nothing follows.
  h.hand->controller()->short_reads = 1000000;
  ASSERT_TRUE(eventually([&] { return h.hand->controller()->short_reads < 1000000; }));
  drain(sub->receiver);
  EXPECT_TRUE(collect<HandJointStates>(sub->receiver, 100ms).empty());
  h.hand->controller()->short_reads = 0;
  EXPECT_FALSE(collect_n<HandJointStates>(sub->receiver, 1).empty());
}

TEST(Zh1Streams, ACommandedPoseShowsUpInTheJointStates) {
  Zh1 h;
  auto sub = h.c->subscribe("joint/states");
  ASSERT_TRUE(sub);
  HandJointCommand cmd;
  for (int j = 0; j < 20; ++j) cmd.position.push_back(j % 4 == 0 ? 0.1 : 0.6);
  ASSERT_TRUE(h.c->publish("joint_command", postcard(cmd)));
  bool reached = false;
  const auto until = Clock::now() + 3s;
  while (!reached && Clock::now() < until) {
    for (const auto& f : collect<HandJointStates>(sub->receiver, 50ms)) {
      double worst = 0;
      for (std::size_t j = 0; j < 20; ++j) worst = std::max(worst, std::abs(f.value.position[j] - cmd.position[j]));
      reached = reached || worst < 0.01;
    }
  }
  EXPECT_TRUE(reached) << "the stand-in's hand moved to the commanded pose";
}

TEST(Zh1Streams, TactileStatusWithoutAGloveAndTheEndOfEveryWorker) {
  Zh1 h(false);
  const auto start = Clock::now();
  auto status = h.c->subscribe("tactile.status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->stream_id, kTactileStatusStream);
  auto second = h.c->subscribe("tactile/status");
  ASSERT_TRUE(second);
  // The two frames sent at subscription, then the worker's own: one at once and one every 50 ms, never early, so
  // the 12th cannot come before 450 ms. How close to its period the worker keeps is bench/zh1_streams_bench's.
  const auto frames = collect_n<TactileGloveStatus>(status->receiver, 12);
  ASSERT_EQ(frames.size(), 12u);
  for (const auto& f : frames) EXPECT_EQ(f.value, (TactileGloveStatus{0, 0}));
  EXPECT_GE(frames.back().at - start, 450ms);
  EXPECT_FALSE(collect_n<TactileGloveStatus>(second->receiver, 1).empty()) << "every receiver gets them";

  auto joints = h.c->subscribe("joint/states");
  ASSERT_TRUE(joints);
  ASSERT_FALSE(collect_n<HandJointStates>(joints->receiver, 1).empty());
  (void)h.c->disconnect();
  ASSERT_TRUE(eventually([&] { return h.hand->closes == 1; }, 10s)) << "the joint-states worker ended and closed the hand";
  // What was sent before the end is taken; the joint-states worker sends nothing more, and the status worker at
  // most the one frame it was about to send when the hand closed.
  drain(status->receiver);
  drain(joints->receiver);
  EXPECT_LE(collect<TactileGloveStatus>(status->receiver, 300ms).size(), 1u);
  EXPECT_TRUE(collect<HandJointStates>(joints->receiver, 20ms).empty());
}

TEST(Zh1Streams, PressureFramesFromTheGloveAndItsStatus) {
  Zh1 h(true);
  auto status = h.c->subscribe("tactile/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(collect<TactileGloveStatus>(status->receiver, 10ms).at(0).value, (TactileGloveStatus{1, 0}))
      << "a glove, no frame yet";
  auto pressure = h.c->subscribe("tactile/pressure_frame");
  ASSERT_TRUE(pressure);
  EXPECT_EQ(pressure->stream_id, kTactilePressureStream);
  for (std::uint32_t s = 1; s <= 3; ++s) h.glove->push(s);
  const auto frames = collect<core::schemas::TactileGloveFrame>(pressure->receiver, 50ms);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].value.sequence, 3u);
  EXPECT_EQ(frames[2].value.pressure.size(), 768u);
  EXPECT_EQ(h.glove->starts, 1);
  drop(pressure);
  ASSERT_TRUE(eventually([&] { return h.glove->stops == 1; })) << "idle for 500 ms, the drain stops the stream";
  const auto s = collect<TactileGloveStatus>(status->receiver, 120ms);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().value.state, 1);
  EXPECT_GT(s.back().value.last_frame_age_ms, 400u);
}

}  // namespace
}  // namespace zh1_test
}  // namespace zarn::sdk::zh1
