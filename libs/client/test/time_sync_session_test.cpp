#include <deque>
#include <limits>
#include <thread>

#include "device/support.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

namespace log = rt::log;

// Gives T1 and T4, and the monotonic instants around the probe, from a script.
class ScriptedClock final : public SyncClock {
 public:
  ScriptedClock(std::uint64_t t1, std::uint64_t t4, std::chrono::microseconds rtt) : utc_{t1, t4} {
    mono_ = {base_, base_ + rtt};
  }
  std::uint64_t utc_now_us() override { return next(utc_); }
  rt::TimePoint monotonic_now() override { return next(mono_); }

 private:
  template <class T>
  static T next(std::deque<T>& q) {
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
  rt::TimePoint base_ = std::chrono::steady_clock::now();
  std::deque<std::uint64_t> utc_;
  std::deque<rt::TimePoint> mono_;
};

struct TimeSyncSession : ::testing::Test {
  void SetUp() override {
    sim = start_sim(Link::Udp);
    ASSERT_TRUE(sim);
    auto c = connect(*sim, Link::Udp);
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    conn.emplace(std::move(*c));
    sim->log().clear();
  }
  std::unique_ptr<sim::Simulator> sim;
  std::optional<ProtocolConnection> conn;
};

TEST_F(TimeSyncSession, ConnectSyncsTheDeviceClockAndDriftConverges) {
  // The device counts from its boot; the connect's sync brought it to host UTC.
  EXPECT_EQ(sim->model().clock_offset_us(), conn->clock_offset_us());
  auto near_host = [&] {
    const auto d = static_cast<std::int64_t>(sim->model().device_time_us() - rt::utc_now_us());
    return std::llabs(d);
  };
  EXPECT_LT(near_host(), 20'000);

  sim->model().set_clock_skew_us(200'000);  // the device runs 200 ms ahead
  const std::int64_t before = conn->clock_offset_us();
  auto first = conn->time_sync_exchange();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_NEAR(static_cast<double>(first->offset_us - before), -200'000.0, 20'000.0);
  EXPECT_EQ(sim->model().clock_offset_us(), first->offset_us);
  EXPECT_LT(first->rtt_us, 50'000u);

  auto second = conn->time_sync_exchange();
  ASSERT_TRUE(second.has_value());
  EXPECT_LT(std::llabs(second->offset_us - first->offset_us), 20'000);
  EXPECT_LT(near_host(), 20'000);
  EXPECT_EQ(count_type(sim->log(), msg::TIME_OFFSET), 2u);
}

TEST_F(TimeSyncSession, ClockJumpSendsNoOffset) {
  const std::uint64_t t1 = rt::utc_now_us();
  const std::int64_t before = conn->clock_offset_us();
  log::Capture cap;
  auto r = conn->time_sync_exchange(std::make_shared<ScriptedClock>(t1, t1 + 80'000, 20'000us));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ClientError::clock_jump(80'000, 20'000));
  EXPECT_EQ(conn->clock_offset_us(), before);
  EXPECT_TRUE(cap.contains(log::Level::Debug, "zarn_client::time_sync",
                           fmt::format("Time sync: T1={} T2=", t1)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_type(sim->log(), msg::TIME_SYNC), 1u);
  EXPECT_EQ(count_type(sim->log(), msg::TIME_OFFSET), 0u);

  // A difference of exactly the limit passes.
  auto ok = conn->time_sync_exchange(std::make_shared<ScriptedClock>(t1, t1 + 70'000, 20'000us));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->rtt_us, 20'000u);
  EXPECT_EQ(ok->synced_at_us, t1 + 70'000);
  EXPECT_EQ(count_type(sim->log(), msg::TIME_OFFSET), 1u);
}

TEST_F(TimeSyncSession, OffsetSaturatesAtTheLimit) {
  // T2 = 2^63, T3 = 0 against T1 = T4 = 0: a drift of 2^62 per exchange.
  sim->model().set_fixed_sync_times(std::pair{std::uint64_t{1} << 63, std::uint64_t{0}});
  auto clock = [] { return std::make_shared<ScriptedClock>(0, 0, 0us); };
  auto first = conn->time_sync_exchange(clock());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = conn->time_sync_exchange(clock());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->offset_us, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sim->model().clock_offset_us(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(TimeSyncSession, ReplyOfTheWrongTypeToTheOffset) {
  sim::ReplyRule r;
  r.request_type = msg::TIME_OFFSET;
  r.reply_type = msg::TIME_SYNC_RESP;
  sim::Faults f;
  f.rules = {r};
  sim->set_faults(f);
  const std::int64_t before = conn->clock_offset_us();
  auto result = conn->time_sync_exchange();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ClientError(ProtocolError::unexpected_response(msg::TIME_OFFSET_RESP, msg::TIME_SYNC_RESP)));
  EXPECT_EQ(conn->clock_offset_us(), before);
}

TEST(AutoTimeSync, RepeatsTheExchangeEveryInterval) {
  auto sim = start_sim(Link::Udp);
  ASSERT_TRUE(sim);
  ConnectOptions o = quick_options();
  o.auto_time_sync_interval = std::chrono::milliseconds(100);
  log::Capture cap;
  auto conn = connect(*sim, Link::Udp, o);
  ASSERT_TRUE(conn.has_value());
  std::this_thread::sleep_for(380ms);
  const auto syncs = count_type(sim->log(), msg::TIME_SYNC);
  EXPECT_GE(syncs, 3u);  // the connect's own, then one per interval
  EXPECT_LE(syncs, 5u);
  EXPECT_GE(cap.count(log::Level::Debug, "zarn_client::device", "auto time sync: offset="), 2u);

  // A failing exchange is retried at the next tick.
  sim::ReplyRule drop;
  drop.request_type = msg::TIME_SYNC;
  drop.status = 5;
  sim::Faults f;
  f.rules = {drop};
  sim->set_faults(f);
  std::this_thread::sleep_for(250ms);
  EXPECT_GE(cap.count(log::Level::Warn, "zarn_client::device",
                      "auto time sync failed (will retry on next tick): Protocol error: Device returned error: "
                      "Timeout (0x0005)"),
            1u);
  EXPECT_TRUE(conn->is_connected());
}

}  // namespace
}  // namespace zarn::client::test
