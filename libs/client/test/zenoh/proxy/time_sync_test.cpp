// The time-sync exchange against a responder on "zarn/<sn>/@time_sync", with the host's clocks injected
// so that the probe's round trip (and a wall-clock jump during it) are exact.

#include <gtest/gtest.h>

#include <mutex>

#include "../session_fixture.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/proxy.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace std::chrono_literals;
using testing::bytes;

// Lays a and b out as 16 bytes, each value least significant byte first, which is the form of the
// probe reply. 500'100 is 0x07A184, so its eight bytes are 84 A1 07 followed by five zeros. The
// cast to unsigned makes the right shift bring in zeros for a negative value as well.
Bytes le(std::int64_t a, std::int64_t b) {
  Bytes out;
  for (std::int64_t v : {a, b}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
  return out;
}

struct Case {
  const char* name;
  Bytes probe_reply;
  std::string apply_reply;
  bool jump = false;  // the wall clock moves 60 ms during the probe
  std::string error;  // empty: success
};

class TimeSync : public ::testing::TestWithParam<Case> {};

TEST_P(TimeSync, ProbeThenApply) {
  (void)testing::kRuntimeDir;
  const Case& c = GetParam();
  auto device = Session::open({}).value();
  auto clock = std::make_shared<rt::ManualClock>(1'000'000);
  std::mutex mu;
  std::vector<Bytes> applied;
  auto q = device
               .declare_queryable(time_sync_key_expr("SN"),
                                  [&](Query query) {
                                    const auto& payload = *query.payload();
                                    // One handler serves both steps of the exchange and tells them
                                    // apart by the payload: the text "probe" gets the two times of
                                    // the case, and anything else is recorded as an apply.
                                    if (payload == bytes("probe")) {
                                      // The clock moves inside the handler, so the time passes
                                      // between the host's two readings: 1'000'000 before the
                                      // probe and 1'000'400 after it.
                                      clock->advance(400us);
                                      // The wall clock lands at 1'000'000 + 400 + 60'000 while the
                                      // monotonic clock has moved by 400, which gives the two
                                      // deltas of the ClockJump case.
                                      if (c.jump) clock->set_utc_us(1'060'400);
                                      (void)query.reply(query.key_expr(), c.probe_reply);
                                      return;
                                    }
                                    std::lock_guard lock(mu);
                                    applied.push_back(payload);
                                    (void)query.reply(query.key_expr(), bytes(c.apply_reply));
                                  })
               .value();
  auto proxy = zenoh_proxy_new(std::make_shared<Session>(Session::open({}).value()), "SN");
  proxy.clock = clock;
  std::int64_t offset = 0;
  auto r = zenoh_proxy_time_sync(proxy, offset);
  std::lock_guard lock(mu);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A rejected apply fails after a good probe, so the offset may be written no earlier than the
    // "ok".
    EXPECT_EQ(offset, 0) << "a failed sync leaves the offset";
    if (c.jump) {
      EXPECT_EQ(r.error().kind, ClientError::Kind::ClockJump);
      EXPECT_EQ(r.error().utc_delta_us, 60'400);
      EXPECT_EQ(r.error().mono_delta_us, 400);
      EXPECT_TRUE(applied.empty()) << "no apply after a jump";
    }
    return;
  }
  ASSERT_TRUE(r) << r.error().to_string();
  // The host's midpoint is 1'000'200 and that of the replied times is 500'200; the difference is
  // 500'000. The round trip is the full 400, with the 200 between the two replied times not taken
  // off.
  EXPECT_EQ(r->offset_us, 500'000);
  EXPECT_EQ(r->rtt_us, 400);
  EXPECT_EQ(r->host_time_us, 1'000'400);
  EXPECT_EQ(offset, 500'000);
  ASSERT_EQ(applied.size(), 1u);
  // 500'000 is 0x07A120, sent as eight bytes, lowest first.
  EXPECT_EQ(applied[0], (Bytes{0x20, 0xA1, 0x07, 0, 0, 0, 0, 0}));
}

Bytes with_tail(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0xEE);
  return b;
}

// The two near misses of "ok" show that the apply reply is compared exactly, letter case and a
// trailing line feed included.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeSync,
    ::testing::Values(Case{"Applied", le(500'100, 500'300), "ok", false, ""},
                      Case{"LongReplyUsesItsFirst16Bytes", with_tail(le(500'100, 500'300), 8), "ok", false, ""},
                      Case{"ShortReply", Bytes(15, 0), "ok", false,
                           "Protocol error: Zenoh query error: time probe: short reply (15 bytes, expected 16)"},
                      Case{"CapitalOk", le(500'100, 500'300), "OK", false,
                           "Protocol error: Zenoh query error: time apply rejected: OK"},
                      Case{"OkWithLineFeed", le(500'100, 500'300), "ok\n", false,
                           "Protocol error: Zenoh query error: time apply rejected: ok\n"},
                      Case{"ClockJump", le(500'100, 500'300), "ok", true,
                           "Client wall clock jumped during sync: utc_delta=60400us, mono_delta=400us"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeSyncSilence, NobodyAnsweringIsNoReplyAtOnce) {
  (void)testing::kRuntimeDir;
  auto proxy = zenoh_proxy_new(std::make_shared<Session>(Session::open({}).value()), "NOBODY");
  // A start value other than 0 tells an offset left alone from one reset to 0.
  std::int64_t offset = 7;
  const auto started = std::chrono::steady_clock::now();
  auto r = zenoh_proxy_time_sync(proxy, offset);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Protocol error: No reply from Zenoh queryable");
  EXPECT_EQ(offset, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "never the session's default time-out";
}

}  // namespace
}  // namespace zarn::client::zenoh
