// The node token, the watchers and the jobs of a bridge-down event, with several "processes" in one test: each
// has a session of its own and its own manager operations, clock and sleep, so that the waits are seen without
// being waited for.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../../../client/test/manager/fake_backend.hpp"
#include "../../../client/test/zenoh/session_fixture.hpp"
#include "manager/sharing_jobs.hpp"
#include "manager/sharing_tasks.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::sharing {
namespace {

using namespace std::chrono_literals;
namespace zn = client::zenoh;
namespace log = rt::log;
using zn::testing::eventually;

// The sharing tasks log under the manager's target, so the captures and level changes below name
// this one.
constexpr std::string_view kTarget = "zarn_sdk::manager";
// 123 456 789 ns past the second: a jitter of 289 ms.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 123'456'789ns);

// Stands in for opening a session: a null one becomes an error, which is how the tests play a
// session failure. The pointer is taken by value so that the coroutine owns it while suspended.
asio::awaitable<std::expected<zn::SharedSession, client::ClientError>> give(zn::SharedSession s) {
  if (!s) co_return std::unexpected(client::ClientError::with_text(client::ClientError::Kind::Protocol, "no session"));
  co_return s;
}

// Two workers let two watchers make progress side by side. A runtime that cannot be built throws
// from value() and so fails the test.
rt::RuntimeHandle runtime() {
  rt::RuntimeOptions o;
  o.workers = 2;
  return rt::Runtime::multi_thread(std::move(o)).value();
}

// One process that uses the shared device: its session, what it asked of its manager and how long it waited.
struct Peer {
  // Without a session the pointer stays null, and each request for it through env() then fails.
  explicit Peer(std::string n, bool with_session = true) : name(std::move(n)) {
    (void)zn::testing::kRuntimeDir;  // these sessions meet only each other
    if (with_session) session = std::make_shared<zn::Session>(zn::Session::open({}).value());
  }
  std::string name;
  zn::SharedSession session;
  // Guards calls and waits, which jobs write on their own threads while the test reads them. The
  // hooks and results below are not under it, so change them only while no job is running.
  std::mutex m;
  std::vector<std::string> calls;  // "disconnect <reason>", "connect <sn>"
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::chrono::milliseconds)> on_sleep;  // runs in the sleep, on the job's thread
  std::function<void()> on_connect;
  std::expected<bool, SdkError> disconnect_result = true;
  std::expected<void, SdkError> connect_result;
  // Counts the jobs started, which lets a test show that an event started none.
  std::atomic<int> threads{0};

  // The closures keep a plain pointer to this peer, and job threads are detached, so a peer has to
  // outlive each job and watcher that uses its environment.
  SharingEnv env() {
    SharingEnv e;
    e.session = [this] { return give(session); };
    e.sleep = [this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(m);
        waits.push_back(d);
      }
      // Called after the lock is released: a hook may block for seconds, and the test must still
      // be able to read the waits meanwhile.
      if (on_sleep) on_sleep(d);
    };
    // A fixed time makes the jitter, and with it each wait, exactly predictable.
    e.wall_clock = [] { return kWall; };
    e.make_runtime = [] {
      rt::RuntimeOptions o;
      o.workers = 1;
      return rt::Runtime::multi_thread(std::move(o));
    };
    e.start_thread = [this](std::function<void()> job) {
      // Counted on the caller's thread before the job runs, so the number is right as soon as the
      // starting call returns.
      ++threads;
      std::thread(std::move(job)).detach();
      return true;
    };
    e.disconnect = [this](const std::string&, client::DisconnectReason reason,
                          const std::shared_ptr<client::ClientDevice>&) {
      record(std::string("disconnect ") + std::string(client::debug_name(reason)));
      return disconnect_result;
    };
    e.connect = [this](const std::string& sn, const std::string&) {
      record("connect " + sn);
      // The call is recorded before the hook runs, so a bridge token declared by the hook never
      // appears ahead of its "connect" line.
      if (on_connect) on_connect();
      return connect_result;
    };
    return e;
  }
  void record(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return calls;
  }
  std::vector<std::chrono::milliseconds> waited() {
    std::lock_guard lock(m);
    return waits;
  }

  // Each context gets its own takeover_in_progress flag and a copy of the environment, so a test
  // can replace single functions in it without touching the peer.
  std::shared_ptr<WatcherContext> context(std::string sn, std::uint32_t priority) {
    auto c = std::make_shared<WatcherContext>();
    c->sn = std::move(sn);
    c->name = name;
    c->device = client::test::fake_device(name, c->sn).record;
    c->liveness_timeout_ms = 3000;
    c->priority = priority;
    c->env = env();
    return c;
  }
};

// An empty holder leaves nobody out of the count; otherwise tokens of the session with that zid
// are ignored.
std::uint32_t rank_of(Peer& p, std::string sn, std::uint32_t priority, std::string holder = {}) {
  return runtime()->block_on(query_node_rank(p.env().session, std::move(sn), priority, std::move(holder)));
}

TEST(NodeRank, OnlyNodeKeysCountAndAMissingOwnTokenIsRankZero) {
  Peer others("others");
  Peer me("me");
  std::vector<zn::LivelinessToken> tokens;
  // "abc" is no number, "7/x" has a segment too many, 99999999999 does not fit 32 bits and OTHER
  // is another serial; none of these may count.
  for (const char* key : {"zarn/SN/@node/abc", "zarn/SN/@node/7/x", "zarn/SN/@node/+7", "zarn/SN/@node/3",
                          "zarn/SN/@node/99999999999", "zarn/OTHER/@node/1"}) {
    tokens.push_back(others.session->declare_token(key).value());
  }
  // Seen: 3 and 7 ("+7"), both another's: this process has no token of its own, whatever its priority.
  for (std::uint32_t priority : {3u, 7u, 5u}) EXPECT_EQ(rank_of(me, "SN", priority), 0u) << "priority " << priority;
  // The rank is the place of this process's own token among them.
  auto own = me.session->declare_token("zarn/SN/@node/8").value();
  // 3 and 7 are lower than 8, which makes rank 2. With priority 5 below, only 3 is lower, which
  // makes rank 1.
  EXPECT_EQ(rank_of(me, "SN", 8), 2u);
  auto own5 = me.session->declare_token("zarn/SN/@node/5").value();
  EXPECT_EQ(rank_of(me, "SN", 5), 1u);
  EXPECT_EQ(rank_of(me, "NOBODY", 1), 0u) << "no token at all";

  // The node token takes the highest number plus one; a u32::MAX already there is not wrapped round to 0.
  auto rt = runtime();
  // For SN the highest number is this process's own 8, giving 9; FRESH has no token and starts at
  // 1.
  for (auto [sn, expected] : {std::pair{"SN", 9u}, std::pair{"FRESH", 1u}}) {
    auto task = start_node_token(me.env().session, sn, rt);
    EXPECT_EQ(task.priority, expected) << sn;
    task.task.abort();
  }
  // Wrapping to 0 would put the newcomer ahead of everyone, so the number stays at its maximum and
  // two nodes may share it.
  tokens.push_back(others.session->declare_token("zarn/MAX/@node/4294967295").value());
  auto saturated = start_node_token(me.env().session, "MAX", rt);
  EXPECT_EQ(saturated.priority, 4294967295u);
  saturated.task.abort();
}

TEST(NodeRank, OnePriorityTwiceIsOrderedByZidAndTheGoneHoldersTokensDoNotCount) {
  Peer holder("holder");
  Peer a("a");
  Peer b("b");
  std::vector<zn::LivelinessToken> tokens;
  tokens.push_back(holder.session->declare_token("zarn/SN/@node/1").value());
  // Both declared before either saw the other's token.
  tokens.push_back(a.session->declare_token("zarn/SN/@node/2").value());
  tokens.push_back(b.session->declare_token("zarn/SN/@node/2").value());
  // The expected ranks follow from the zids at run time, because each session's zid differs from
  // run to run.
  const bool a_first = a.session->zid() < b.session->zid();
  // The holder's 1 is ahead of both, so the two equal tokens take ranks 1 and 2. If the tie were
  // not broken, both would wait equally long and both would take over.
  EXPECT_EQ(rank_of(a, "SN", 2), a_first ? 1u : 2u);
  EXPECT_EQ(rank_of(b, "SN", 2), a_first ? 2u : 1u);
  // The holder whose bridge went may still show its token to one of them and not to the other: left out, it
  // cannot make their ranks tie.
  EXPECT_EQ(rank_of(a, "SN", 2, holder.session->zid()), a_first ? 0u : 1u);
  // Without the holder the same two tokens move up to 0 and 1.
  EXPECT_EQ(rank_of(b, "SN", 2, holder.session->zid()), a_first ? 1u : 0u);
  // Destroying the token withdraws it. The rank must equal the one just seen with the token
  // present but left out, so it does not matter whether the withdrawal has arrived yet.
  tokens.erase(tokens.begin());
  EXPECT_EQ(rank_of(a, "SN", 2, holder.session->zid()), a_first ? 0u : 1u);
}

TEST(NodeToken, TheTokenLivesWithItsTaskAndASessionFailureAnswersAtOnceWithoutPriority) {
  Peer me("me");
  Peer observer("observer");
  auto rt = runtime();
  log::Capture cap;
  auto task = start_node_token(me.env().session, "AB_12", rt);
  ASSERT_EQ(task.priority, 1u);
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "[AB_12] Declared @node token (priority=1)"));
  // A second session looks, so this proves that the token is visible to other processes and not
  // just logged.
  EXPECT_EQ(zn::testing::drain(observer.session->liveliness_get("zarn/AB_12/@node/*").value()).values.size(), 1u);
  task.task.abort();
  // The withdrawal reaches the observer with a delay, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return zn::testing::drain(observer.session->liveliness_get("zarn/AB_12/@node/*").value()).values.empty();
  })) << "aborting the task withdraws the token";

  Peer lost("lost", false);
  const auto started = std::chrono::steady_clock::now();
  auto none = start_node_token(lost.env().session, "AB_12", rt);
  // The priority is empty and not 0, so a caller can tell "no token" from a number.
  EXPECT_FALSE(none.priority);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "without the 5 s wait";
  EXPECT_TRUE(cap.contains(log::Level::Error, kTarget, "Failed to get Zenoh session for @node token: "));
}

TEST(TakeoverWait, TwoSecondsARankThenLivenessJitterAndOneSecond) {
  using std::chrono::system_clock;
  struct Case {
    std::uint32_t rank;
    system_clock::time_point wall;
    std::int64_t ms;
    std::string text;
  };
  // The sum is rank times 2000 plus 3000 liveness, the jitter and 1000. The jitter is the
  // remainder of the nanoseconds by 500, read as milliseconds: 123456789 leaves 289, so rank 1
  // waits 2000 + 3000 + 289 + 1000 = 6289. 499 stays 499, while 500 comes back to 0.
  const std::vector<Case> cases{
      {0, kWall, 4289, "4.289s"},
      {1, kWall, 6289, "6.289s"},
      {0, system_clock::time_point(std::chrono::seconds(5) + 499ns), 4499, "4.499s"},
      {0, system_clock::time_point(std::chrono::seconds(5) + 500ns), 4000, "4s"},
      {3, system_clock::time_point(-std::chrono::seconds(1)), 10000, "10s"},  // before the epoch: no jitter
  };
  for (const auto& c : cases) {
    const auto w = takeover_wait(c.rank, 3000, c.wall);
    EXPECT_EQ(w.count(), c.ms) << c.text;
    EXPECT_EQ(duration_text(w), c.text);
  }
  // Trailing zeros are dropped, and below one second the unit changes to ms.
  EXPECT_EQ(duration_text(4500ms), "4.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
}

TEST(Takeover, TheFirstInLineTakesOverAndTheSecondReattachesThroughTheNewBridge) {
  Peer holder("holder");
  // The @alive token stands for the running bridge; its disappearance is the event the watchers
  // react to.
  auto alive = holder.session->declare_token("zarn/ZH2K0001/@alive").value();
  Peer first("first");
  Peer second("second");
  auto rt = runtime();
  auto token1 = start_node_token(first.env().session, "ZH2K0001", rt);
  // Started after the first has its token, so it sees 1 and takes 2. This order decides who is
  // first in line.
  auto token2 = start_node_token(second.env().session, "ZH2K0001", rt);
  ASSERT_EQ(token1.priority, 1u);
  ASSERT_EQ(token2.priority, 2u);

  // The first becomes the holder: its connect declares the new bridge's token. The second wakes after that.
  std::optional<zn::LivelinessToken> new_alive;
  std::promise<void> took_over;
  first.on_connect = [&] {
    // The new token is declared before the promise is set, so the second cannot look for a bridge
    // too early.
    new_alive = first.session->declare_token("zarn/ZH2K0001/@alive").value();
    took_over.set_value();
  };
  // A shared future can be copied, which the std::function that holds the hook requires.
  auto after_takeover = took_over.get_future().share();
  // The recorded sleep takes no time, so without this wait the second might look before the new
  // bridge exists and take over as well. The 10 s limit keeps a failed takeover from hanging the
  // test.
  second.on_sleep = [after_takeover](std::chrono::milliseconds) { after_takeover.wait_for(10s); };

  log::Capture cap;
  log::set_level(kTarget, log::Level::Debug);
  auto w1 = rt::spawn(rt, bridge_watcher_task(first.context("ZH2K0001", 1)));
  auto w2 = rt::spawn(rt, bridge_watcher_task(second.context("ZH2K0001", 2)));
  // Both watchers have to be in place before the holder goes, so that both see it go.
  ASSERT_TRUE(eventually([&] { return cap.count(log::Level::Info, kTarget, "Started bridge watcher for") == 2; }));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "Started bridge watcher for 'first' (sn: ZH2K0001, priority=1)"));

  holder.session->close();  // the holder goes
  // Closing the session withdraws its @alive token. The second peer is waited for because it acts
  // only after the first has connected, so both call lists are then complete.
  ASSERT_TRUE(eventually([&] { return second.seen().size() == 2; }, 10s)) << cap.records().size();
  EXPECT_EQ(first.seen(), (std::vector<std::string>{"disconnect UserInitiated", "connect ZH2K0001"}));
  // Both peers make the same two calls; only the waits and the log tell a takeover from a
  // re-attachment.
  EXPECT_EQ(second.seen(), (std::vector<std::string>{"disconnect UserInitiated", "connect ZH2K0001"}));
  EXPECT_EQ(first.waited(), std::vector<std::chrono::milliseconds>{4289ms});
  EXPECT_EQ(second.waited(), std::vector<std::chrono::milliseconds>{6289ms});
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "[first] Bridge down, priority=1, rank=0, waiting 4.289s"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "[second] Bridge down, priority=2, rank=1, waiting 6.289s"));
  // Polled for, because the hook lets the second continue while the first is still inside its
  // connect, before it logs success.
  EXPECT_TRUE(eventually(
      [&] { return cap.contains(log::Level::Info, kTarget, "[first] Takeover succeeded (priority=1)"); }));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget, "[second] New bridge already exists, reconnecting via Zenoh"));
  EXPECT_FALSE(cap.contains(log::Level::Info, kTarget, "[second] Takeover succeeded"));
  log::reset_levels();
  // The watchers end before the tokens and peers they would react to go away.
  for (auto* t : {&w1, &w2}) {
    t->abort();
    EXPECT_TRUE(eventually([&] { return t->is_finished(); }));
  }
  token1.task.abort();
  token2.task.abort();
}

TEST(Takeover, OfTwoWithOnePriorityTheLowerZidTakesOverWhileACleanHoldersNodeTokenLingers) {
  Peer holder("holder");
  auto alive = holder.session->declare_token("zarn/ZH2K0001/@alive").value();
  auto holder_node = holder.session->declare_token("zarn/ZH2K0001/@node/1").value();
  Peer a("a");
  Peer b("b");
  // Both took the same priority: each declared its token before it saw the other's.
  auto node_a = a.session->declare_token("zarn/ZH2K0001/@node/2").value();
  auto node_b = b.session->declare_token("zarn/ZH2K0001/@node/2").value();
  // Each peer must see all three node tokens before the event, otherwise its rank would be
  // computed from a partial view and both could come out as 0.
  for (Peer* p : {&a, &b}) {
    ASSERT_TRUE(eventually([&] {
      return zn::testing::drain(p->session->liveliness_get("zarn/ZH2K0001/@node/*").value()).values.size() == 3;
    }));
  }
  const bool a_first = a.session->zid() < b.session->zid();
  Peer& first = a_first ? a : b;
  Peer& second = a_first ? b : a;

  std::optional<zn::LivelinessToken> new_alive;
  std::promise<void> took_over;
  for (Peer* p : {&a, &b}) {
    // Set on both peers since the order is known only from the zids, but only the first in line
    // declares the new bridge. p is captured by value because it changes with the loop.
    p->on_connect = [&, p] {
      if (p == &first) {
        new_alive = first.session->declare_token("zarn/ZH2K0001/@alive").value();
        took_over.set_value();
      }
    };
  }
  auto after_takeover = took_over.get_future().share();
  second.on_sleep = [after_takeover](std::chrono::milliseconds) { after_takeover.wait_for(10s); };

  log::Capture cap;
  auto rt = runtime();
  auto w1 = rt::spawn(rt, bridge_watcher_task(a.context("ZH2K0001", 2)));
  auto w2 = rt::spawn(rt, bridge_watcher_task(b.context("ZH2K0001", 2)));
  ASSERT_TRUE(eventually([&] { return cap.count(log::Level::Info, kTarget, "Started bridge watcher for") == 2; }));

  alive.undeclare();  // a holder that ends cleanly: its bridge goes, its node token is still there
  ASSERT_TRUE(eventually([&] { return second.seen().size() == 2; }, 10s)) << cap.records().size();
  // Waits of ranks 0 and 1, although the holder's lower token is still declared. Had it been
  // counted, the ranks would be 1 and 2 and both waits 2 s longer.
  EXPECT_EQ(first.waited(), std::vector<std::chrono::milliseconds>{4289ms});
  EXPECT_EQ(second.waited(), std::vector<std::chrono::milliseconds>{6289ms});
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget,
                           "[" + first.name + "] Bridge down, priority=2, rank=0, waiting 4.289s"));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget,
                           "[" + second.name + "] Bridge down, priority=2, rank=1, waiting 6.289s"));
  EXPECT_TRUE(eventually(
      [&] { return cap.contains(log::Level::Info, kTarget, "[" + first.name + "] Takeover succeeded (priority=2)"); }));
  EXPECT_TRUE(cap.contains(log::Level::Info, kTarget,
                           "[" + second.name + "] New bridge already exists, reconnecting via Zenoh"));
  // Exactly one takeover in total: the tie must not produce two holders.
  EXPECT_EQ(cap.count(log::Level::Info, kTarget, "Takeover succeeded"), 1u);
  for (auto* t : {&w1, &w2}) {
    t->abort();
    EXPECT_TRUE(eventually([&] { return t->is_finished(); }));
  }
}

TEST(SharingJobs, AStopWakesASleepingJobThatThenCallsNothingAndNoJobStartsAfterIt) {
  Peer me("me");
  auto jobs = std::make_shared<SharingJobs>();
  auto context = me.context("SN1", 1);
  context->liveness_timeout_ms = 600'000;  // a job that would sleep ten minutes
  // The real job functions replace the peer's recorded ones, so the sleep can be woken and the
  // thread joined. Each closure shares ownership of jobs.
  context->env.sleep = [jobs](std::chrono::milliseconds d) { jobs->sleep_for(d); };
  context->env.stopped = [jobs] { return jobs->stopped(); };
  context->env.start_thread = [jobs](std::function<void()> job) { return jobs->start(std::move(job)); };
  log::Capture cap;
  takeover_on_bridge_down(context, "SN1", "");
  // Start-up has to be awaited: a stop before the job reaches its wait would not show that a
  // sleeper is woken.
  ASSERT_TRUE(eventually([&] { return cap.contains(log::Level::Info, kTarget, "[me] Bridge down, priority=1"); }));

  const auto stopping = std::chrono::steady_clock::now();
  jobs->stop_and_join();
  // Far below the ten minutes of the sleep, yet generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s) << "woken, not slept out";
  EXPECT_TRUE(me.seen().empty()) << "nothing called on a manager that goes away";
  EXPECT_FALSE(context->takeover_in_progress->load());

  takeover_on_bridge_down(context, "SN1", "");
  recheck_on_bridge_down(context, "SN1");
  // The flag is raised before the thread is asked for, so a refused start has to lower it again;
  // left up, it would make later events look like duplicates.
  EXPECT_FALSE(context->takeover_in_progress->load()) << "no job started: the next event may try again";
  EXPECT_FALSE(jobs->start([] {}));
}

TEST(Takeover, ADuplicateEventIsOneDebugLineAnotherSerialIsNothingAndAKeySafeSerialMatches) {
  Peer me("me");
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the first job in its sleep, so the flag is surely still up when the duplicate arrives.
  me.on_sleep = [released](std::chrono::milliseconds) { released.wait_for(10s); };
  auto context = me.context("AB.12", 1);
  log::Capture cap;
  log::set_level(kTarget, log::Level::Debug);

  takeover_on_bridge_down(context, "CD_34", "");
  takeover_on_bridge_down(context, "AB.12", "");  // the argument is already key-safe: this is another device
  EXPECT_EQ(me.threads.load(), 0);
  EXPECT_FALSE(context->takeover_in_progress->load());

  takeover_on_bridge_down(context, "AB_12", "");
  // The flag is raised in the calling thread, so the second call sees it at once and the thread
  // count can be checked without waiting.
  takeover_on_bridge_down(context, "AB_12", "");
  EXPECT_EQ(me.threads.load(), 1);
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "Takeover already in progress, skipping duplicate bridge-down event"),
            1u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return !context->takeover_in_progress->load(); }, 10s)) << "cleared at the end";
  // Matching uses the key-safe form AB_12, but the connect gets the original serial with its dot.
  EXPECT_EQ(me.seen(), (std::vector<std::string>{"disconnect UserInitiated", "connect AB.12"}));
  EXPECT_EQ(me.waited().size(), 1u);
  log::reset_levels();
}

TEST(Takeover, EveryBranchEndsWithItsRecordAndTheFlagCleared) {
  struct Case {
    std::string what;
    bool session;
    bool bridge_back;
    std::expected<bool, SdkError> disconnect;
    std::expected<void, SdkError> connect;
    std::vector<std::string> calls;
    log::Level level;
    std::string text;
  };
  const SdkError failure(client::ClientError::unsupported("refused"));
  // bridge_back chooses between taking over and re-attaching. A disconnect that returns false
  // means the name now belongs to another connection, and both paths stop there. A disconnect that
  // fails is tolerated before a takeover but ends a re-attachment.
  const std::vector<Case> cases{
      {"no session: rank 0, no bridge, take over", false, false, true, {},
       {"disconnect UserInitiated", "connect SN1"}, log::Level::Error, "Failed to get Zenoh session for rank query: "},
      {"disconnect fails before a takeover: it goes on", true, false, std::unexpected(failure), {},
       {"disconnect UserInitiated", "connect SN1"}, log::Level::Debug, "Disconnect before takeover: "},
      {"the name was re-bound", true, false, false, {}, {"disconnect UserInitiated"}, log::Level::Info,
       "[p] Takeover skipped: alias re-bound"},
      {"connect fails", true, false, true, std::unexpected(failure), {"disconnect UserInitiated", "connect SN1"},
       log::Level::Warn, "[p] Takeover failed: "},
      {"disconnect fails before re-attaching: it stops", true, true, std::unexpected(failure), {},
       {"disconnect UserInitiated"}, log::Level::Error, "[p] Failed to disconnect before bridge replacement: "},
      {"re-bound before re-attaching", true, true, false, {}, {"disconnect UserInitiated"}, log::Level::Info,
       "[p] New bridge already exists"},
  };
  Peer bridge("bridge");
  for (const auto& c : cases) {
    Peer p("p", c.session);
    p.disconnect_result = c.disconnect;
    p.connect_result = c.connect;
    std::optional<zn::LivelinessToken> alive;
    // The optional is local to the loop, so the token is withdrawn at the end of the row and the
    // next one starts without this bridge.
    if (c.bridge_back) alive = bridge.session->declare_token("zarn/SN1/@alive").value();
    auto context = p.context("SN1", 1);
    // Raised by hand, as run_takeover is called directly here without the event function that
    // normally does it; only then does the check for a cleared flag mean something.
    context->takeover_in_progress->store(true);
    log::Capture cap;
    log::set_level(kTarget, log::Level::Debug);
    // Runs on the test's own thread, so everything can be checked as soon as it returns.
    run_takeover({"SN1", context, ""});
    log::reset_levels();
    EXPECT_EQ(p.seen(), c.calls) << c.what;
    EXPECT_TRUE(cap.contains(c.level, kTarget, c.text)) << c.what;
    EXPECT_FALSE(context->takeover_in_progress->load()) << c.what;
  }

  // A job whose private runtime cannot be built stops with a warning.
  Peer p("p");
  auto context = p.context("SN1", 1);
  context->env.make_runtime = [] { return std::expected<rt::RuntimeHandle, rt::RuntimeError>(
                                       std::unexpected(rt::RuntimeError::ThreadSpawnFailed)); };
  context->takeover_in_progress->store(true);
  log::Capture cap;
  run_takeover({"SN1", context, ""});
  EXPECT_TRUE(p.seen().empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "[p] Takeover failed: "));
  EXPECT_FALSE(context->takeover_in_progress->load());
}

TEST(DisconnectOnlyWatcher, ABridgeBackWithinTheGraceKeepsTheConnectionOneThatStaysAwayIsDropped) {
  Peer holder("holder");
  std::optional<zn::LivelinessToken> alive = holder.session->declare_token("zarn/SN1/@alive").value();
  Peer me("att");
  // The holder comes back during the grace period.
  me.on_sleep = [&](std::chrono::milliseconds) {
    // This runs on the job's thread and writes the same variable as the test, which therefore
    // leaves it alone until the "returned within grace period" record appears.
    alive = holder.session->declare_token("zarn/SN1/@alive").value();
    // The token reaches the other session over their link: the grace ends once it is there.
    (void)eventually([&] {
      return !zn::testing::drain(me.session->liveliness_get("zarn/SN1/@alive").value(), 100ms).values.empty();
    });
  };
  auto rt = runtime();
  log::Capture cap;
  auto context = me.context("SN1", 1);
  auto watcher = rt::spawn(rt, disconnect_watcher_task(context));
  ASSERT_TRUE(eventually(
      [&] { return cap.contains(log::Level::Info, kTarget, "Started disconnect-only bridge watcher for 'att' (sn: SN1)"); }));

  alive.reset();
  ASSERT_TRUE(eventually([&] {
    return cap.contains(log::Level::Info, kTarget, "[att] @alive returned within grace period; keeping connection");
  }));
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "[att] Bridge down (sn=SN1), re-checking after grace period"));
  EXPECT_EQ(me.waited(), std::vector<std::chrono::milliseconds>{2000ms});
  EXPECT_TRUE(me.seen().empty());
  // Has to be awaited before the next event: while the flag is up, a new bridge-down would be
  // skipped as a duplicate. It also marks the point where on_sleep may be changed.
  EXPECT_TRUE(eventually([&] { return !context->takeover_in_progress->load(); })) << "cleared after the record";

  // Now it stays away.
  me.on_sleep = nullptr;
  alive.reset();
  ASSERT_TRUE(eventually([&] { return me.seen().size() == 1; }));
  // The reason is HeartbeatTimeout and not the UserInitiated of a takeover, since here the
  // connection is really lost and nothing reconnects it.
  EXPECT_EQ(me.seen(), std::vector<std::string>{"disconnect HeartbeatTimeout"});
  EXPECT_TRUE(cap.contains(log::Level::Warn, kTarget, "[att] Bridge still down, disconnecting"));
  EXPECT_TRUE(context->takeover_in_progress->load()) << "the connection is gone; the flag stays";

  // Aborting the watcher's task ends the layer's watcher: nothing more is started.
  watcher.abort();
  ASSERT_TRUE(eventually([&] { return watcher.is_finished(); }));
  // Lowered by hand, so that the ended watcher is the only thing left that can keep the next event
  // from starting a job.
  context->takeover_in_progress->store(false);
  alive = holder.session->declare_token("zarn/SN1/@alive").value();
  alive.reset();
  // That nothing happens can be shown only by giving it time to happen.
  std::this_thread::sleep_for(200ms);
  // One job for each of the two earlier bridge-down events and none for the last.
  EXPECT_EQ(me.threads.load(), 2);
}

TEST(BridgeWatcherTask, ASessionFailureIsLoggedAndTheTaskEnds) {
  Peer lost("lost", false);
  auto rt = runtime();
  log::Capture cap;
  auto t1 = rt::spawn(rt, bridge_watcher_task(lost.context("SN1", 1)));
  auto t2 = rt::spawn(rt, disconnect_watcher_task(lost.context("SN1", 1)));
  // Joining returns only because the tasks end by themselves after the failure; a watcher that had
  // started would wait for events until aborted.
  EXPECT_TRUE(t1.join_blocking());
  EXPECT_TRUE(t2.join_blocking());
  EXPECT_TRUE(cap.contains(log::Level::Error, kTarget, "Failed to get Zenoh session for watcher: "));
  EXPECT_TRUE(cap.contains(log::Level::Error, kTarget, "Failed to get Zenoh session for disconnect watcher: "));
}

}  // namespace
}  // namespace zarn::sdk::sharing
