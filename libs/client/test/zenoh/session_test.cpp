/*
 * Runs real sessions in one process against each other and checks pub/sub, queries, liveliness
 * tokens, routing and close. Results travel through channels: a subscriber or a get hands out a
 * receiver, and the fixture's recv_for and drain wait on it with a limit. A get's channel ends
 * once every responder has let go of its Query, the time-out has passed or the session is closed,
 * which is why many tests check ended apart from the values. What handlers record is guarded by a
 * mutex, an atomic or a promise, since they can run on another thread.
 */
#include "zarn/client/zenoh/session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "session_fixture.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;

// Values go in as JSON5 text, so the mode is wrapped in quotes here, while autoconnect must
// already be JSON5 when it is passed, for example ["router"].
Config mode_config(std::string_view mode, std::optional<std::string_view> autoconnect = std::nullopt) {
  Config c;
  EXPECT_TRUE(c.insert_json5("mode", std::string("\"") + std::string(mode) + "\""));
  if (autoconnect) {
    EXPECT_TRUE(c.insert_json5("scouting/multicast/autoconnect", *autoconnect));
  }
  return c;
}

Session open_session(const Config& c = {}) {
  auto s = Session::open(c);
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(*s);
}

// Flattens replies to strings that can be compared: key=payload for a sample and error:payload for
// an error. A liveliness reply has an empty payload and so ends in the equals sign.
std::vector<std::string> reply_texts(const std::vector<Reply>& replies) {
  std::vector<std::string> out;
  for (const auto& r : replies)
    out.push_back(r.result ? r.result->key_expr + "=" + text(r.result->payload) : "error:" + text(r.result.error().payload));
  return out;
}

TEST(Session, PutsReachMatchingSubscribersInOrder) {
  auto a = open_session();
  auto b = open_session();
  auto all = a.declare_subscriber("zarn/X/**").value();
  auto other = a.declare_subscriber("zarn/Y/**").value();
  auto pub = b.declare_publisher("zarn/X/rate", {.express = true}).value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub.put(bytes(std::to_string(i))));
  ASSERT_TRUE(b.put("zarn/X/@status", bytes("online")));  // "@" chunks escape "**"
  ASSERT_TRUE(b.put("zarn/X/a/b", Bytes{}));
  for (int i = 0; i < 100; ++i) {
    auto s = recv_for(all.receiver());
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->key_expr, "zarn/X/rate");
    EXPECT_EQ(text(s->payload), std::to_string(i));
  }
  // Right after the 100 rates comes a/b. Had the put on @status matched, it would stand between
  // them, since the puts of one session arrive in order.
  auto last = recv_for(all.receiver());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->key_expr, "zarn/X/a/b");
  EXPECT_TRUE(last->payload.empty());
  EXPECT_FALSE(recv_for(other.receiver(), 50ms));

  // A session's own subscribers see its own puts.
  auto own = b.declare_subscriber("zarn/X/rate").value();
  ASSERT_TRUE(pub.put(bytes("self")));
  EXPECT_EQ(text(recv_for(own.receiver())->payload), "self");
}

TEST(Session, UndeclaredSubscriberGetsNothingMoreAndItsChannelEnds) {
  auto a = open_session();
  auto b = open_session();
  auto sub = a.declare_subscriber("zarn/X/rate").value();
  ASSERT_TRUE(b.put("zarn/X/rate", bytes("1")));
  ASSERT_TRUE(recv_for(sub.receiver()));
  sub.undeclare();
  ASSERT_TRUE(b.put("zarn/X/rate", bytes("2")));
  EXPECT_FALSE(recv_for(sub.receiver(), 50ms));
  // recv_for gives none both for a quiet channel and for an ended one; the error of try_recv tells
  // that this one has ended.
  EXPECT_EQ(sub.receiver().try_recv().error(), rt::mpsc::TryRecvError::Disconnected);
}

TEST(Session, SinkTakesSamplesUntilItDeclinesOneThenTheReceiverGetsTheRestInOrder) {
  auto a = open_session();
  auto b = open_session();
  std::mutex m;
  std::vector<std::string> taken;
  int offered = 0;
  // The sink gets a sample by reference before the channel does, and its result decides: true
  // keeps the sample out of the channel, false passes it on as it stands. It is asked for 0 to 50,
  // which makes 51 offers; 51 to 99 go straight to the receiver.
  auto sub = a.declare_subscriber("zarn/X/**", [&](Sample& s) {
                std::lock_guard lock(m);
                ++offered;
                if (text(s.payload) == "50") return false;  // declined: left whole for the receiver
                taken.push_back(text(s.payload));
                s.payload.clear();  // what a sink took is its own
                return true;
              }).value();
  auto pub = b.declare_publisher("zarn/X/rate", {.express = true}).value();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub.put(bytes(std::to_string(i))));
  for (int i = 50; i < 100; ++i) {
    auto s = recv_for(sub.receiver());
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->key_expr, "zarn/X/rate");
    EXPECT_EQ(text(s->payload), std::to_string(i));
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(offered, 51) << "a sink that declined is offered nothing more";
    ASSERT_EQ(taken.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(taken[i], std::to_string(i));
  }
  // Its own session's puts reach the sink's receiver too, and the channel still ends with the subscriber.
  ASSERT_TRUE(a.put("zarn/X/self", bytes("own")));
  EXPECT_EQ(text(recv_for(sub.receiver())->payload), "own");
  sub.undeclare();
  EXPECT_EQ(sub.receiver().try_recv().error(), rt::mpsc::TryRecvError::Disconnected);
}

TEST(Session, InvalidKeysAreRefused) {
  auto a = open_session();
  // An empty chunk, a star sharing its chunk with other text, a leading slash and an empty key.
  // For a get, the part before the question mark is what must be valid.
  EXPECT_EQ(a.declare_subscriber("zarn//x").error().kind, Error::Kind::InvalidKeyExpr);
  EXPECT_EQ(a.put("zarn/x*", {}).error().kind, Error::Kind::InvalidKeyExpr);
  EXPECT_EQ(a.get("/zarn?x=1").error().kind, Error::Kind::InvalidKeyExpr);
  EXPECT_EQ(a.declare_token("").error().kind, Error::Kind::InvalidKeyExpr);
}

TEST(Session, GetWithoutMatchingQueryableEndsAtOnce) {
  auto a = open_session();
  auto b = open_session();
  auto q = b.declare_queryable("zarn/X/**", [](Query) {}).value();
  for (const char* sel : {"zarn/Y/rate", "zarn/X/@capability"}) {
    // The time-out is ten times the drain limit, so a channel that has ended within 500 ms did not
    // end by the time-out. The second selector finds nobody because ** does not cover a chunk that
    // begins with @.
    auto rx = a.get(sel, {.timeout = std::chrono::milliseconds(5000)}).value();
    auto d = drain(rx, 500ms);
    EXPECT_TRUE(d.ended) << sel;
    EXPECT_TRUE(d.values.empty()) << sel;
  }
}

TEST(Session, RepliesOfEveryResponderArriveUnmergedThenTheChannelEnds) {
  auto a = open_session();
  auto b = open_session();
  auto c = open_session();
  auto qb = b.declare_queryable("zarn/X/**", [](Query q) {
                 (void)q.reply(q.key_expr(), bytes("b1"));
                 (void)q.reply(q.key_expr(), bytes("b1"));  // the same reply twice: both arrive
               }).value();
  auto qc = c.declare_queryable("zarn/X/rate", [](Query q) { (void)q.reply_err(bytes("busy: held")); }).value();
  auto qa = a.declare_queryable("zarn/*/rate", [](Query q) { (void)q.reply("zarn/X/rate", bytes("own")); }).value();
  // Four replies are due: two equal ones from b, an error from c and one from the asking session
  // itself.
  auto d = drain(a.get("zarn/X/rate").value());
  ASSERT_TRUE(d.ended);
  auto texts = reply_texts(d.values);
  // Arrival order across sessions is not fixed, so the texts are sorted before the comparison.
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"error:busy: held", "zarn/X/rate=b1", "zarn/X/rate=b1", "zarn/X/rate=own"}));
}

TEST(Session, QueryCarriesParametersAndKeepsNoPayloadApartFromEmpty) {
  auto a = open_session();
  auto b = open_session();
  std::mutex m;
  std::vector<std::optional<Bytes>> payloads;
  std::vector<std::string> params;
  auto q = b.declare_queryable("zarn/X/@capability", [&](Query q) {
                std::lock_guard lock(m);
                payloads.push_back(q.payload());
                params.push_back(q.parameters());
              }).value();
  // Each drain returns when its get has ended, which is after the handler has let go of its Query,
  // so the three entries are in the order of the gets.
  drain(a.get("zarn/X/@capability?kind=summary").value());
  drain(a.get("zarn/X/@capability", {.payload = Bytes{}}).value());
  drain(a.get("zarn/X/@capability?kind=nodes&index=2", {.payload = bytes("p")}).value());
  std::lock_guard lock(m);
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0], std::nullopt);
  EXPECT_EQ(payloads[1], Bytes{});
  EXPECT_EQ(payloads[2], bytes("p"));
  EXPECT_EQ(params, (std::vector<std::string>{"kind=summary", "", "kind=nodes&index=2"}));
}

TEST(Session, QueryAnsweredLaterFromAnotherThread) {
  auto a = open_session();
  auto b = open_session();
  std::mutex m;
  std::vector<Query> held;
  auto q = b.declare_queryable("zarn/X/**", [&](Query q) {
                std::lock_guard lock(m);
                // Moving the Query out of the handler keeps the get open after the handler
                // returns.
                held.push_back(std::move(q));
              }).value();
  auto rx = a.get("zarn/X/get_me").value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return held.size() == 1;
  }));
  EXPECT_FALSE(recv_for(rx, 50ms)) << "nothing yet, and not ended";
  std::thread answer([&] {
    std::lock_guard lock(m);
    ASSERT_TRUE(held[0].reply("zarn/X/get_me", bytes("late")));
    held.clear();  // the last Query object goes: the responder is finished
  });
  answer.join();
  auto d = drain(rx);
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(reply_texts(d.values), std::vector<std::string>{"zarn/X/get_me=late"});
}

TEST(Session, DroppedQueryEndsTheGetWithoutReply) {
  auto a = open_session();
  auto b = open_session();
  // The handler's by-value Query is destroyed on return, and that alone ends the get.
  auto q = b.declare_queryable("zarn/X/**", [](Query) {}).value();
  auto d = drain(a.get("zarn/X/rate").value(), 1000ms);
  EXPECT_TRUE(d.ended);
  EXPECT_TRUE(d.values.empty());
}

TEST(Session, TimeOutGivesExactlyOneTimeoutErrorAndLaterRepliesAreDropped) {
  auto a = open_session();
  auto b = open_session();
  std::mutex m;
  std::optional<Query> held;
  auto q = b.declare_queryable("zarn/X/**", [&](Query q) {
                (void)q.reply(q.key_expr(), bytes("early"));
                std::lock_guard lock(m);
                held.emplace(std::move(q));
              }).value();
  // The handler replies before it stores the Query, so at 150 ms the get has one reply and an
  // unfinished responder. The reply is kept, and the time-out error comes after it as the last
  // value.
  auto rx = a.get("zarn/X/rate", {.timeout = std::chrono::milliseconds(150)}).value();
  auto d = drain(rx);
  ASSERT_TRUE(d.ended);
  EXPECT_EQ(reply_texts(d.values), (std::vector<std::string>{"zarn/X/rate=early", "error:Timeout"}));
  std::lock_guard lock(m);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->reply("zarn/X/rate", bytes("too late")));  // accepted, but nobody waits
  held.reset();
}

TEST(Session, EachGetEndsAtItsOwnTimeOutWhateverTheOthersPending) {
  auto a = open_session();
  auto b = open_session();
  std::mutex m;
  std::vector<Query> held;  // never answered
  auto q = b.declare_queryable("zarn/X/**", [&](Query q) {
                std::lock_guard lock(m);
                held.push_back(std::move(q));
              }).value();
  // A get with a long time-out is pending first, so a timer that slept until that deadline would
  // hold up the two short ones added later. The lower bound of 100 ms shows that the short one did
  // not end early.
  auto slow = a.get("zarn/X/slow", {.timeout = std::chrono::milliseconds(60'000)}).value();
  auto start = std::chrono::steady_clock::now();
  auto fast = drain(a.get("zarn/X/fast", {.timeout = std::chrono::milliseconds(100)}).value(), 5000ms);
  ASSERT_TRUE(fast.ended) << "the later, shorter get must not wait for the earlier one";
  EXPECT_EQ(reply_texts(fast.values), std::vector<std::string>{"error:Timeout"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  auto later = drain(a.get("zarn/X/later", {.timeout = std::chrono::milliseconds(100)}).value(), 5000ms);
  EXPECT_EQ(reply_texts(later.values), std::vector<std::string>{"error:Timeout"});
  // Still open after the time-outs of its neighbours; the close then ends it without its 60
  // seconds.
  EXPECT_FALSE(drain(slow, 10ms).ended);
  a.close();
  EXPECT_TRUE(drain(slow).ended);
  std::lock_guard lock(m);
  held.clear();
}

TEST(Session, ReplyKeyMustMatchTheQuery) {
  auto a = open_session();
  std::promise<Error> err;
  // The mismatch is reported to the responder as the result of reply, and the asking side sees a
  // get that ends with no values. The promise carries the error out of the handler.
  auto q = a.declare_queryable("zarn/X/rate", [&](Query q) { err.set_value(q.reply("zarn/Y/rate", {}).error()); }).value();
  auto d = drain(a.get("zarn/X/rate").value());
  EXPECT_TRUE(d.values.empty());
  EXPECT_EQ(err.get_future().get().to_string(), "reply key does not match the query: zarn/Y/rate");
}

TEST(Session, MatchingStatusFollowsSubscribersOfLinkedSessions) {
  auto a = open_session();
  auto b = open_session();
  auto pub = a.declare_publisher("zarn/X/rate").value();
  std::mutex m;
  std::vector<bool> seen;
  auto listener = pub.declare_matching_listener([&](bool matching) {
                       std::lock_guard lock(m);
                       seen.push_back(matching);
                     }).value();
  auto seen_now = [&] {
    std::lock_guard lock(m);
    return seen;
  };
  // The status is read directly after each declare or undeclare, with no wait, while the
  // listener's calls are waited for further down.
  EXPECT_EQ(pub.matching_status(), false);
  auto unrelated = b.declare_subscriber("zarn/X/@status").value();
  auto sub = b.declare_subscriber("zarn/*/rate").value();
  EXPECT_EQ(pub.matching_status(), true);
  auto second = b.declare_subscriber("zarn/X/**").value();
  sub.undeclare();
  EXPECT_EQ(pub.matching_status(), true) << "still one subscriber";
  second.undeclare();
  EXPECT_EQ(pub.matching_status(), false);
  ASSERT_TRUE(eventually([&] { return seen_now().size() == 2; }));
  // Calls come on changes, not for each subscriber: three subscribers came, one of them on a key
  // that does not match, and two went, yet there is one true and one false. The initial false
  // brought no call.
  EXPECT_EQ(seen_now(), (std::vector<bool>{true, false}));

  auto again = b.declare_subscriber("zarn/X/rate").value();
  b.close();  // the subscriber's session goes away
  EXPECT_EQ(pub.matching_status(), false);
  ASSERT_TRUE(eventually([&] { return seen_now().size() == 4; }));
  EXPECT_EQ(seen_now(), (std::vector<bool>{true, false, true, false}));
}

TEST(Session, LivelinessTokensGetsAndSubscribers) {
  auto a = open_session();
  auto b = open_session();
  auto token = a.declare_token("zarn/SN1/@alive").value();
  auto node = a.declare_token("zarn/SN1/@node/3").value();

  auto d = drain(b.liveliness_get("zarn/*/@alive").value());
  ASSERT_TRUE(d.ended);
  EXPECT_EQ(reply_texts(d.values), std::vector<std::string>{"zarn/SN1/@alive="});
  EXPECT_EQ(d.values.at(0).result->source_zid, a.zid()) << "a reply names the session that holds the token";
  auto own = b.declare_token("zarn/SN1/@node/4").value();
  auto nodes = drain(b.liveliness_get("zarn/SN1/@node/*").value()).values;
  ASSERT_EQ(nodes.size(), 2u);
  // a holds node/3 and b, which also asks, holds node/4, so the replies cover the asking session's
  // own tokens.
  for (const auto& r : nodes) EXPECT_EQ(r.result->source_zid, r.result->key_expr.ends_with("/4") ? b.zid() : a.zid());
  own.undeclare();
  EXPECT_TRUE(drain(b.liveliness_get("zarn/SN2/@alive").value()).values.empty());

  // With history the subscriber first gets a Put for the token that is already there. Without it,
  // the subscriber hears of later changes, such as the Delete below, even for a token whose Put it
  // did not get.
  auto with_history = b.declare_liveliness_subscriber("zarn/*/@alive", {.history = true}).value();
  auto without = b.declare_liveliness_subscriber("zarn/*/@alive").value();
  auto first = recv_for(with_history.receiver());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key_expr, "zarn/SN1/@alive");
  EXPECT_EQ(first->kind, SampleKind::Put);
  EXPECT_EQ(first->source_zid, a.zid());
  EXPECT_FALSE(recv_for(without.receiver(), 50ms));

  token.undeclare();
  for (auto* sub : {&with_history, &without}) {
    auto s = recv_for(sub->receiver());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key_expr, "zarn/SN1/@alive");
    EXPECT_EQ(s->kind, SampleKind::Delete);
    EXPECT_EQ(s->source_zid, a.zid());
  }
  auto other = a.declare_token("zarn/SN2/@alive").value();
  EXPECT_EQ(recv_for(without.receiver())->kind, SampleKind::Put);
  a.close();  // its tokens are withdrawn with it
  auto gone = recv_for(without.receiver());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->key_expr, "zarn/SN2/@alive");
  EXPECT_EQ(gone->kind, SampleKind::Delete);
  EXPECT_EQ(gone->source_zid, a.zid()) << "also when its session goes";
}

TEST(Session, RouterForwardsBetweenPeersThatOnlyReachIt) {
  auto router = open_session(mode_config("router"));
  // Both peers link with routers and not with peers, so what passes between them below must go
  // through the router.
  auto p1 = open_session(mode_config("peer", R"(["router"])"));
  auto p2 = open_session(mode_config("peer", R"(["router"])"));
  // Linked with the router (and with any other session of this process that links with peers), never
  // with each other.
  EXPECT_TRUE(std::ranges::count(p1.peers(), router.zid()) == 1 && std::ranges::count(p1.peers(), p2.zid()) == 0);
  EXPECT_TRUE(std::ranges::count(p2.peers(), router.zid()) == 1 && std::ranges::count(p2.peers(), p1.zid()) == 0);

  auto sub = p2.declare_subscriber("zarn/X/**").value();
  auto q = p2.declare_queryable("zarn/X/**", [](Query q) { (void)q.reply(q.key_expr(), bytes("from p2")); }).value();
  auto token = p2.declare_token("zarn/X/@alive").value();
  auto pub = p1.declare_publisher("zarn/X/rate").value();
  EXPECT_EQ(pub.matching_status(), true);
  ASSERT_TRUE(pub.put(bytes("via router")));
  EXPECT_EQ(text(recv_for(sub.receiver())->payload), "via router");
  EXPECT_FALSE(recv_for(sub.receiver(), 50ms)) << "delivered once";
  EXPECT_EQ(reply_texts(drain(p1.get("zarn/X/rate").value()).values), std::vector<std::string>{"zarn/X/rate=from p2"});
  auto alive = drain(p1.liveliness_get("zarn/*/@alive").value()).values;
  ASSERT_EQ(alive.size(), 1u);
  EXPECT_EQ(alive[0].result->source_zid, p2.zid()) << "the declarer, not the router that passed it on";

  auto watch = p1.declare_liveliness_subscriber("zarn/*/@alive").value();
  // p2 stays open here. Losing the one path to it is enough for p1 to take its token as gone and
  // its subscriber as unmatched, and the Delete names p2 as the source.
  router.close();
  auto gone = recv_for(watch.receiver());
  EXPECT_EQ(gone->kind, SampleKind::Delete);
  EXPECT_EQ(gone->source_zid, p2.zid());
  EXPECT_EQ(pub.matching_status(), false);
}

// A device's router keeps the device to the router's own process: another session's query with a payload is
// answered with the refusal and never reaches the device, its put on the device's command key is not passed on;
// its reads, the router's own writes and the device's own samples go as before.
TEST(Session, ARouterKeptToOneWriterRefusesOtherSessionsWritesToTheDevice) {
  auto router = open_session(mode_config("router"));
  auto device = open_session(mode_config("peer", R"(["router"])"));
  auto other = open_session(mode_config("peer", R"(["router"])"));
  router.keep_single_writer("zarn/X/", "zarn/X/@alive", bytes("direct_only: refused"));

  std::atomic<int> writes{0};
  auto q = device.declare_queryable("zarn/X/**", [&](Query q) {
    if (q.payload()) ++writes;
    (void)q.reply(q.key_expr(), bytes("from the device"));
  }).value();
  auto commands = device.declare_subscriber("zarn/X/joint_command").value();
  auto token = device.declare_token("zarn/X/@alive").value();
  auto samples = other.declare_subscriber("zarn/X/ticks").value();
  // Waits until other can see the device's token by way of the router, so that the gets and puts
  // below have a path to the device.
  ASSERT_TRUE(eventually([&] { return drain(other.liveliness_get("zarn/X/@alive").value()).values.size() == 1; }));

  EXPECT_EQ(reply_texts(drain(other.get("zarn/X/mode", {.payload = bytes("1")}).value()).values),
            std::vector<std::string>{"error:direct_only: refused"});
  EXPECT_EQ(reply_texts(drain(other.get("zarn/X/mode").value()).values),
            std::vector<std::string>{"zarn/X/mode=from the device"})
      << "a read goes through";
  ASSERT_TRUE(other.put("zarn/X/joint_command", bytes("theirs")));
  EXPECT_FALSE(recv_for(commands.receiver(), 200ms)) << "another process's command";

  EXPECT_EQ(reply_texts(drain(router.get("zarn/X/mode", {.payload = bytes("2")}).value()).values),
            std::vector<std::string>{"zarn/X/mode=from the device"})
      << "the holder writes";
  // The device counts queries with a payload. Of the two sent, the one from other was answered
  // with the refusal and the one from the router got through.
  EXPECT_EQ(writes.load(), 1);
  ASSERT_TRUE(router.put("zarn/X/joint_command", bytes("ours")));
  EXPECT_EQ(text(recv_for(commands.receiver())->payload), "ours");
  ASSERT_TRUE(device.put("zarn/X/ticks", bytes("sample")));
  EXPECT_EQ(text(recv_for(samples.receiver())->payload), "sample") << "the device's own stream";
}

// Two sessions of this process that open at the same moment link once, whichever looks around first.
TEST(Session, SessionsOpenedAtTheSameMomentLinkOnce) {
  // The outcome depends on how the two opens interleave, so one round shows little; the latch lets
  // both threads go together in each round.
  for (int round = 0; round < 40; ++round) {
    std::latch start(2);
    std::optional<Session> a, b;
    auto open_at_start = [&](std::optional<Session>& s) {
      start.arrive_and_wait();
      s.emplace(open_session());
    };
    std::thread ta(open_at_start, std::ref(a)), tb(open_at_start, std::ref(b));
    ta.join();
    tb.join();
    ASSERT_TRUE(eventually([&] {
      // A count of 1 in both lists rules out a missing link as well as a doubled one.
      return std::ranges::count(a->peers(), b->zid()) == 1 && std::ranges::count(b->peers(), a->zid()) == 1;
    }, 10s)) << "round " << round << ": " << a->peers().size() << " and " << b->peers().size() << " faces";
  }
}

// What a session declares and withdraws while another links with it ends up the same on both sides: nothing
// withdrawn stays known, nothing declared is missed.
TEST(Session, DeclarationsChangedWhileALinkOpensArriveInTheirFinalState) {
  auto a = open_session();
  for (int round = 0; round < 40; ++round) {
    std::atomic<bool> linked = false;
    std::optional<LivelinessToken> token;
    std::thread churn([&] {
      // The body runs at least once, so a token exists even if linked is set before the thread
      // starts. The old token is withdrawn before the new one is declared, and gone leaves with
      // each pass, so at the end a holds one token and no subscriber.
      do {
        token.reset();
        token.emplace(a.declare_token("zarn/churn/@alive").value());  // the last one stays
        auto gone = a.declare_subscriber("zarn/churn/rate").value();
      } while (!linked);
    });
    auto b = open_session();
    linked = true;
    churn.join();
    auto pub = b.declare_publisher("zarn/churn/rate").value();
    auto alive = [&] { return reply_texts(drain(b.liveliness_get("zarn/*/@alive").value()).values); };
    // One token and no match is the state after the last pass. A withdrawal lost while the link
    // opened would leave the publisher matched, and a lost declaration would leave the token list
    // empty.
    ASSERT_TRUE(eventually([&] {
      return alive() == std::vector<std::string>{"zarn/churn/@alive="} && pub.matching_status() == false;
    }, 10s)) << "round " << round << ": " << fmt::format("{}", alive()) << ", matching " << *pub.matching_status();
  }
}

// A session's close lets go of its listening port before it returns, even while the layer's thread is busy: a
// router opened next on the same port (a device restarted, the next case of a test) finds it free.
TEST(Session, AClosedRoutersPortIsFreeAtOnce) {
  // No listen address makes a client, any other a router. Multicast scouting is off, so the two
  // sessions meet through the address in connect.
  const auto config = [](std::string_view listen, std::string_view connect) {
    Config c = mode_config(listen.empty() ? "client" : "router");
    EXPECT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
    EXPECT_TRUE(c.insert_json5("listen/endpoints", listen.empty() ? "[]" : fmt::format("[\"{}\"]", listen)));
    EXPECT_TRUE(c.insert_json5("connect/endpoints", connect.empty() ? "[]" : fmt::format("[\"{}\"]", connect)));
    return c;
  };
  auto router = open_session(config("tcp/127.0.0.1:0", ""));
  // Port 0 was asked for; this is the real address, needed to open the second router on the same
  // port.
  const std::string at = router.locators().at(0);
  auto client = open_session(config("", at));
  // A query that comes over the socket is answered on the layer's thread: this one holds it for a while.
  std::atomic<bool> holding = false;
  auto q = client.declare_queryable("zarn/X/slow", [&](Query q) {
    holding = true;
    std::this_thread::sleep_for(500ms);
    (void)q.reply(q.key_expr(), bytes("late"));
  }).value();
  std::vector<rt::mpsc::Receiver<Reply>> gets;  // asked again until the router has heard of the queryable
  ASSERT_TRUE(eventually([&] {
    // A get sent before the router knows the queryable ends at once without reaching it, hence the
    // repeats. Once holding is set, the handler sleeps for 500 ms, and the close is meant to fall
    // into that time.
    if (!holding) gets.push_back(router.get("zarn/X/slow").value());
    std::this_thread::sleep_for(20ms);
    return holding.load();
  }, 10s));
  router.close();
  // Binding the same address fails if the first router's socket is still listening, so this open
  // is the check.
  auto again = Session::open(config(at, ""));
  EXPECT_TRUE(again) << again.error().to_string();
}

TEST(Session, ClosedSessionRefusesAndEndsPendingGets) {
  auto a = open_session();
  auto b = open_session();
  std::optional<Query> held;
  std::mutex m;
  auto q = b.declare_queryable("zarn/X/**", [&](Query q) {
                std::lock_guard lock(m);
                held.emplace(std::move(q));
              }).value();
  auto rx = a.get("zarn/X/rate").value();
  auto sub = a.declare_subscriber("zarn/X/rate").value();
  // b keeps holding the Query, so the get has not finished by itself: its channel ends because of
  // the close, as does the subscriber's.
  a.close();
  EXPECT_TRUE(a.is_closed());
  EXPECT_TRUE(drain(rx, 1000ms).ended);
  EXPECT_TRUE(drain(sub.receiver(), 1000ms).ended);
  EXPECT_EQ(a.put("zarn/X/rate", {}).error().kind, Error::Kind::SessionClosed);
  EXPECT_EQ(a.declare_subscriber("zarn/X").error().to_string(), "session closed");
  std::lock_guard lock(m);
  held.reset();
}

}  // namespace
}  // namespace zarn::client::zenoh
