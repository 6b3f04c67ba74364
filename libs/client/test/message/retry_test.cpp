#include "zarn/client/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace zarn::client {
namespace {

using namespace std::chrono_literals;

core::WireFrameHeader header(std::uint32_t session_id, std::uint32_t seq, std::uint8_t flags = 0) {
  core::WireFrameHeader h;
  h.msg_type = 0x20;
  h.session_id = session_id;
  h.seq = seq;
  h.flags = flags;
  return h;
}

struct Event {
  RetryAction::Kind kind;
  std::int64_t at_ms;
  std::int64_t elapsed_ms = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// Polls every `step` from registration until `until`, as the actor's tick does.
std::vector<Event> schedule(RetryTracker& t, rt::ManualClock& clock, std::chrono::milliseconds step,
                            std::chrono::milliseconds until) {
  std::vector<Event> out;
  for (auto now = 0ms; now <= until; now += step) {
    for (const RetryAction& a : t.poll_due()) {
      out.push_back({a.kind, now.count(),
                     std::chrono::duration_cast<std::chrono::milliseconds>(a.elapsed).count()});
    }
    clock.advance(step);
  }
  return out;
}

constexpr auto R = RetryAction::Kind::Retransmit;
constexpr auto E = RetryAction::Kind::Expired;

TEST(RetryTracker, ResendsOnItsScheduleAndThenGivesUp) {
  struct Case {
    const char* name;
    RetryPolicy policy;
    std::uint32_t max_retries;
    std::chrono::milliseconds step;
    std::vector<Event> expected;
  };
  const std::vector<Case> cases = {
      {"the protocol connection: 3500 ms over 3 retries", RetryPolicy::fixed(875), 3, 25ms,
       {{R, 875}, {R, 1750}, {R, 2625}, {E, 3500, 3500}}},
      {"the device session: 4000 ms, each at the next 50 ms tick", RetryPolicy::fixed(1000), 3, 50ms,
       {{R, 1000}, {R, 2000}, {R, 3000}, {E, 4000, 4000}}},
      {"a deadline between ticks waits for the next one", RetryPolicy::fixed(875), 3, 50ms,
       {{R, 900}, {R, 1800}, {R, 2700}, {E, 3600, 3600}}},
      {"no retries: given up after the first wait", RetryPolicy::fixed(500), 0, 50ms, {{E, 500, 500}}},
      {"exponential: 100, 200, 400", RetryPolicy::exponential(100, 5000), 2, 50ms,
       {{R, 100}, {R, 300}, {E, 700, 700}}},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<rt::ManualClock>();
    RetryTracker t(c.policy, c.max_retries, clock);
    t.register_request(header(7, 1), {1, 2, 3});
    EXPECT_EQ(schedule(t, *clock, c.step, 8000ms), c.expected) << c.name;
    EXPECT_EQ(t.size(), 0u) << c.name;
  }
}

TEST(RetryTracker, OnlyResendsCarryTheRetransmitFlag) {
  auto clock = std::make_shared<rt::ManualClock>();
  RetryTracker t(RetryPolicy::fixed(100), 2, clock);
  t.register_request(header(7, 1, 0x04), {9, 8});
  EXPECT_TRUE(t.poll_due().empty()) << "nothing due before the first wait";
  clock->advance(100ms);
  auto first = t.poll_due();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, R);
  EXPECT_EQ(first[0].header.flags, 0x05) << "bit 0 set, the other bits kept";
  EXPECT_EQ(*first[0].payload, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_EQ(first[0].key, (RetryKey{7, 1}));
  auto pending = t.remove(7, 1);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->header.flags, 0x04) << "the stored header is the first sending's";
  EXPECT_EQ(pending->attempts, 1u);
}

TEST(RetryTracker, RemoveAndReRegister) {
  auto clock = std::make_shared<rt::ManualClock>();
  RetryTracker t(RetryPolicy::fixed(100), 3, clock);
  t.register_request(header(1, 10), {});
  t.register_request(header(1, 11), {});
  clock->advance(150ms);
  ASSERT_EQ(t.poll_due().size(), 2u);

  // A reply between two checks: nothing more for that key.
  ASSERT_TRUE(t.remove(1, 10).has_value());
  EXPECT_FALSE(t.remove(1, 10).has_value());
  // The same key again starts over with no attempts.
  t.register_request(header(1, 11), {5});
  EXPECT_TRUE(t.poll_due().empty());
  clock->advance(100ms);
  auto due = t.poll_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].key, (RetryKey{1, 11}));
  EXPECT_EQ(t.remove(1, 11)->attempts, 1u);
  // Keys differ by session id as well.
  t.register_request(header(1, 5), {});
  t.register_request(header(2, 5), {});
  EXPECT_EQ(t.size(), 2u);
}

TEST(RetryPolicy, ExponentialWaitsDoubleUpToTheirCeiling) {
  const RetryPolicy p = RetryPolicy::exponential(100, 5000);
  const std::vector<std::uint64_t> expected = {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000, 5000, 5000};
  for (std::uint32_t n = 0; n < expected.size(); ++n) EXPECT_EQ(p.wait_ms(n), expected[n]) << "attempt " << n;
  EXPECT_EQ(RetryPolicy::exponential(100, 1'000'000).wait_ms(10), 102'400u);
  EXPECT_EQ(RetryPolicy::exponential(100, 1'000'000).wait_ms(40), 102'400u) << "the doubling stops at 2^10";
  // A product past 64 bits is the ceiling, never a wrapped small wait.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  EXPECT_EQ(RetryPolicy::exponential(huge, 7000).wait_ms(4), 7000u);
  EXPECT_EQ(RetryPolicy::exponential(std::numeric_limits<std::uint64_t>::max(), 7000).wait_ms(1), 7000u);
  EXPECT_EQ(RetryPolicy::fixed(875).wait_ms(9), 875u);
  EXPECT_EQ(RetryPolicy::fixed(875).wait(1), 875ms);
}

}  // namespace
}  // namespace zarn::client
