// The device proxy against responders of the test's own sessions: queryables that answer, refuse, stay
// silent (holding their queries until the attempt's time-out) or count.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "../session_fixture.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/proxy.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::text;

// A queryable that records each query and lets the test decide its answer.
struct Responder {
  struct Seen {
    std::string key;
    std::string params;
    std::chrono::steady_clock::time_point at;
  };
  // Guards seen and held, which the query handler fills while the test may be reading them.
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<Query> held;  // silent answers: kept until the get's time-out
  // Gets the query and its number, counted from 0. It runs with mu locked, so it must not call
  // count().
  std::function<void(Query&, std::size_t)> answer;
  std::optional<Queryable> q;

  // The handler keeps a pointer to this object, which therefore has to stay where it is; the mutex
  // member already rules out copying and moving. The queryable is declared last, in the body, when
  // everything the handler uses exists.
  Responder(const Session& s, std::string_view key, std::function<void(Query&, std::size_t)> f) : answer(std::move(f)) {
    q.emplace(s.declare_queryable(key, [this](Query query) {
                 std::lock_guard lock(mu);
                 seen.push_back({query.key_expr(), query.parameters(), std::chrono::steady_clock::now()});
                 answer(query, seen.size() - 1);
                 // Every query is stored, also an answered one. If the answer called done(), only
                 // a moved-from shell is left here, and the query itself has already ended.
                 held.push_back(std::move(query));
               }).value());
  }
  ~Responder() {
    // The queryable goes first and without the lock, so a handler still at work can take mu and
    // finish. Only then are the silent queries let go.
    q.reset();
    std::lock_guard lock(mu);
    held.clear();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  // Answered queries must end: only silent ones stay held.
  static void done(Query& q) { Query gone = std::move(q); }
};

// Two sessions play the two ends: responders and publishers are declared on device_, and the proxy
// asks through host_.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::kRuntimeDir;
    device_ = std::make_shared<Session>(Session::open({}).value());
    host_ = std::make_shared<Session>(Session::open({}).value());
    proxy_ = zenoh_proxy_new(host_, "ZH2-0001");
  }
  // Returns a copy with its own timing and leaves proxy_ as it was. There are retries + 1
  // attempts: scaled(100, 3200, 3) waits 100, 200, 400 and 800 ms.
  ZenohProxy scaled(std::uint64_t base, std::uint64_t max, std::uint32_t retries) const {
    auto p = proxy_;
    p.policy = RetryPolicy::exponential(base, max);
    p.retries = retries;
    return p;
  }
  rt::log::Capture cap_;
  std::shared_ptr<Session> device_;
  std::shared_ptr<Session> host_;
  ZenohProxy proxy_;
};

TEST(ProxyPolicy, TheDefaultTableAndTheDisplays) {
  // No session is needed, as only the name and the waiting times are looked at. The dot in the
  // serial number becomes an underscore.
  const auto p = zenoh_proxy_new(nullptr, "ZG1.001");
  EXPECT_EQ(p.sn, "ZG1_001");
  std::vector<std::int64_t> waits;
  // The bound is inclusive because attempt 0 is the first try and the retries come after it. The
  // wait doubles from 1000 ms, and the fourth, 8000, is cut to the ceiling of 5000.
  for (std::uint32_t a = 0; a <= p.retries; ++a) waits.push_back(retry_timeout_for_attempt(p.policy, a).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 5000}));
  // 2^60 doubled ten times is 2^70, which 64 bits cannot hold. Wrapped round it would be 0, a wait
  // of no time at all; it must give the ceiling.
  EXPECT_EQ(RetryPolicy::exponential(1ull << 60, 7000).wait_ms(10), 7000u) << "an overflowing product is above the ceiling";
  EXPECT_EQ(RetryPolicy::fixed(1500).wait_ms(3), 1500u);
  EXPECT_EQ(ZenohProxyError::query("x").to_string(), "Zenoh query error: x");
  EXPECT_EQ(ZenohProxyError::no_reply().to_string(), "No reply from Zenoh queryable");
  EXPECT_EQ(ZenohProxyError::put("x").to_string(), "Zenoh put error: x");
  EXPECT_EQ(ZenohProxyError::subscribe("x").to_string(), "Zenoh subscribe error: x");
}

TEST_F(Proxy, SilenceIsRetriedWithGrowingTimeOutsThenNoReply) {
  Responder r(*device_, "zarn/ZH2-0001/**", [](Query&, std::size_t) {});
  const auto began = std::chrono::steady_clock::now();
  auto got = zenoh_proxy_get(scaled(100, 3200, 3), "/rate/capabilities");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ZenohProxyError::no_reply());
  // One first try and three retries.
  ASSERT_EQ(r.count(), 4u);
  EXPECT_EQ(r.seen[0].key, "zarn/ZH2-0001/rate/capabilities");
  // Each attempt goes out once every time-out before it has passed, so it arrives no earlier than their sum
  // after the call began: a bound that a late delivery of the attempt before cannot break, as it can break a
  // lower bound on the gap between two arrivals. The time-outs of 100, 200, 400 and 800 ms end the call after
  // 1.5 s; the upper bound leaves a loaded machine its delays and still tells them from a flat ceiling.
  const std::int64_t passed[] = {0, 100, 300, 700};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE(r.seen[i].at - began, std::chrono::milliseconds(passed[i])) << i;
  }
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 1500ms + 3s);
  // Attempts are counted from 1 in the log, and only repeated ones are logged.
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(cap_.contains(rt::log::Level::Debug, kProxyTarget,
                              "Zenoh GET 'zarn/ZH2-0001/rate/capabilities' attempt " + std::to_string(n) +
                                  " of 4 (previous: no reply)"));
  }
  EXPECT_FALSE(cap_.contains(rt::log::Level::Debug, kProxyTarget, "attempt 1 of 4"));
}

TEST_F(Proxy, AnErrorReplyEndsAtOnceAndASampleIsReturnedWhole) {
  // Keys ending in "busy" get an error reply. Other queries get their own payload back, or "value"
  // when they have none, which tells a set from a get below.
  Responder r(*device_, "zarn/ZH2-0001/**", [](Query& q, std::size_t) {
    if (q.key_expr().ends_with("busy")) {
      (void)q.reply_err(bytes("busy: device is busy; try again later"));
    } else {
      (void)q.reply(q.key_expr(), q.payload() ? *q.payload() : bytes("value"));
    }
    Responder::done(q);
  });
  auto busy = zenoh_proxy_set(scaled(100, 500, 3), "busy", bytes("v"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "Zenoh query error: SET error: busy: device is busy; try again later");
  // Three retries were allowed, so a count of one shows that the error itself ended the call.
  EXPECT_EQ(r.count(), 1u) << "an error reply is never retried";
  EXPECT_EQ(zenoh_proxy_get(proxy_, "a/b").value(), bytes("value"));
  EXPECT_EQ(zenoh_proxy_set(proxy_, "a/b", bytes("echo")).value(), bytes("echo"));
}

TEST_F(Proxy, ACapabilityQueryTruncatedByItsTimeOutIsDiscardedAndRepeated) {
  Responder r(*device_, capability_key_expr("ZH2-0001"), [](Query& q, std::size_t n) {
    // The first query gets two pages and stays open, so its time-out strikes while replies could
    // still come. The second gets three pages and is ended, which marks its answer as complete.
    const std::size_t pages = n == 0 ? 2 : 3;
    // The page names hold the query's number and then the page's: "page10" is the first page of
    // the second query. Pages of the first would show up as "page00" and "page01".
    for (std::size_t i = 0; i < pages; ++i) (void)q.reply(q.key_expr(), bytes("page" + std::to_string(n) + std::to_string(i)));
    if (n > 0) Responder::done(q);  // the first stays open until its time-out
  });
  auto p = proxy_;
  p.policy = RetryPolicy::fixed(200);
  p.retries = 1;
  auto pages = zenoh_proxy_fetch_capability_replies(p, "kind=summary");
  ASSERT_TRUE(pages) << pages.error().to_string();
  EXPECT_EQ(*pages, (std::vector<Bytes>{bytes("page10"), bytes("page11"), bytes("page12")})) << "never merged, in order";
  EXPECT_EQ(r.seen[0].params, "kind=summary");
  EXPECT_TRUE(cap_.contains(rt::log::Level::Debug, kProxyTarget,
                            "Zenoh capability reply 'zarn/ZH2-0001/@capability?kind=summary' truncated by per-attempt "
                            "timeout after 2 page(s); discarding and retrying"));
}

TEST_F(Proxy, NegotiationFallsBackToTheParameterlessQueryAndGivesUpAfterTheDeadline) {
  {
    Responder r(*device_, capability_key_expr("ZH2-0001"), [](Query& q, std::size_t) {
      // A query with parameters is ended without a reply, so the summary request fails and only
      // the fallback without parameters gets an answer.
      if (q.parameters().empty()) (void)q.reply(q.key_expr(), bytes("{}"));
      Responder::done(q);
    });
    auto p = proxy_;
    p.policy = RetryPolicy::fixed(300);
    p.retries = 0;
    std::vector<std::chrono::milliseconds> slept;
    // The pause between passes is handed in as a function, so the test can record each one without
    // waiting for it.
    auto pages = zenoh_proxy_negotiate_capabilities(p, rt::TimePoint::max(), 1500ms,
                                                    [&](std::chrono::milliseconds d) { slept.push_back(d); });
    ASSERT_TRUE(pages) << pages.error().to_string();
    EXPECT_EQ(*pages, std::vector<Bytes>{bytes("{}")});
    EXPECT_TRUE(slept.empty()) << "accepted in the first pass";
  }
  // Nobody answers: passes spaced by the interval until one ends past the deadline.
  auto clock = std::make_shared<rt::ManualClock>();
  auto p = proxy_;
  p.clock = clock;
  p.policy = RetryPolicy::fixed(100);
  p.retries = 0;
  std::vector<std::chrono::milliseconds> slept;
  // The manual clock moves only when the negotiation sleeps; the queries' real time-outs do not
  // count on it. Passes therefore run at 0, 1.5 and 3 s, and the third meets the 3 s deadline:
  // three attempts with two pauses between them.
  auto failed = zenoh_proxy_negotiate_capabilities(p, clock->now() + 3s, 1500ms, [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    clock->advance(d);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Zenoh query error: summary failed: No reply from Zenoh queryable; no-param fallback failed: No reply from "
            "Zenoh queryable");
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms}));
  EXPECT_TRUE(cap_.contains(rt::log::Level::Debug, kProxyTarget, "Zenoh capability negotiation gave up after 3 attempt(s)"));
}

TEST_F(Proxy, APageIsAskedByKindAndIndex) {
  // The answer is the query's own parameters, so the returned page shows exactly what was asked.
  Responder r(*device_, capability_key_expr("ZH2-0001"), [](Query& q, std::size_t) {
    (void)q.reply(q.key_expr(), bytes(q.parameters()));
    Responder::done(q);
  });
  EXPECT_EQ(text(zenoh_proxy_fetch_capability_page(proxy_, "nodes", 7).value()), "kind=nodes&index=7");
}

TEST_F(Proxy, APutNobodyMatchesIsRefusedAndAMatchedOneArrives) {
  auto refused = zenoh_proxy_put(proxy_, "joint_command", bytes("frame"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Zenoh put error: no subscriber for 'zarn/ZH2-0001/joint_command': a shared device accepts commands only "
            "from the process that holds it");
  auto device_side = device_->declare_subscriber("zarn/ZH2-0001/joint_command").value();
  // The host learns of the new subscriber only after a while, and until then the put is refused as
  // above, so it is repeated until one is accepted.
  ASSERT_TRUE(testing::eventually([&] { return zenoh_proxy_put(proxy_, "joint_command", bytes("frame")).has_value(); }));
  auto got = testing::recv_for(device_side.receiver());
  ASSERT_TRUE(got);
  EXPECT_EQ(text(got->payload), "frame");

  auto sub = zenoh_proxy_subscribe(proxy_, "/joint_state").value();
  auto pub = device_->declare_publisher("zarn/ZH2-0001/joint_state").value();
  // Samples put before the subscriber is matched would reach nobody, so the first put waits for
  // the match.
  ASSERT_TRUE(testing::eventually([&] { return pub.matching_status().value_or(false); }));
  ASSERT_TRUE(pub.put(bytes("s1")));
  ASSERT_TRUE(pub.put(bytes("s2")));
  EXPECT_EQ(text(testing::recv_for(sub.receiver())->payload), "s1");
  EXPECT_EQ(text(testing::recv_for(sub.receiver())->payload), "s2");
}

TEST_F(Proxy, TheBackendAsksByPathMapsSilencePerOperationAndIsSilentAfterClose) {
  Responder r(*device_, "zarn/ZH2-0001/**", [](Query& q, std::size_t) {
    // Only keys ending in "silent" are left open, and their queries stay held until the responder
    // goes.
    if (!q.key_expr().ends_with("silent")) {
      (void)q.reply(q.key_expr(), bytes("v"));
      Responder::done(q);
    }
  });
  rt::RuntimeOptions o;
  o.workers = 2;
  // Attempts of 50 and 100 ms, so each silent request below ends after about 150 ms.
  auto backend = zenoh_backend_new(scaled(50, 100, 1), rt::Runtime::multi_thread(o).value(), false);
  EXPECT_EQ(backend->zenoh_get("/rate/capabilities").value(), bytes("v"));
  EXPECT_EQ(r.seen.at(0).key, "zarn/ZH2-0001/rate/capabilities");
  const std::uint8_t v[] = {1};
  // The same silence is reported in two ways: a call ends as an operation time-out, a set as a
  // protocol error.
  EXPECT_EQ(backend->zenoh_call("silent", v).error().kind, ClientError::Kind::OperationTimeout);
  EXPECT_EQ(backend->zenoh_set("silent", v).error().to_string(), "Protocol error: No reply from Zenoh queryable");
  // Taken just before the close, because retries of the silent requests have raised the count too.
  const auto asked = r.count();
  backend->close();
  EXPECT_EQ(backend->zenoh_get("x").error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(backend->zenoh_call("x", v).error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(backend->publish("x", v).error().kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(r.count(), asked) << "nothing is sent after close";
  EXPECT_TRUE(host_->is_closed()) << "its own session is closed";
}

}  // namespace
}  // namespace zarn::client::zenoh
