// A device shared between share_peer processes on loopback, one simulator in this test's process: the holder
// goes (killed, or ending cleanly) and the attached processes take over or re-attach in their order.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "zarn/client/zenoh/session.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

// lease 3 s, a rank-0 wait of at most 4.5 s, and room for a loaded machine.
constexpr auto kTakeoverBound = 3s + 4500ms + 8s;

std::unique_ptr<sim::Simulator> shared_sim(const std::string& sn) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Zh2;
  o.identity.sn = sn;
  o.discovery_port = 0;
  // A holder that dies without a word frees the device's one session within 3 s (six periods of quiet), inside
  // the 4 s that the first in line waits; a live holder keeps its session through 2.5 s of lost beats, which a
  // loaded machine does not reach (a 200 ms grant gave it 1 s).
  o.heartbeat_grant_ms = 500;
  o.timeout_count_grant = 5;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// The values printed after the last line that starts with `marker`.
// `out` is read while the peer writes it: a last line without its newline may be cut short, so it waits
// for the next read.
std::vector<std::uint64_t> values_after(const std::string& out, const std::string& marker) {
  std::vector<std::uint64_t> values;
  std::istringstream in(out.substr(0, out.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(marker)) values.clear();
    if (line.starts_with("value ")) values.push_back(std::stoull(line.substr(6)));
  }
  return values;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every value is the one before plus 1.
std::string gaps_in(const std::vector<std::uint64_t>& v) {
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] != v[i - 1] + 1) out += std::to_string(v[i - 1]) + "->" + std::to_string(v[i]) + " ";
  }
  return out;
}

class Share : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = shared_sim(sn_);
    ASSERT_TRUE(sim_);
  }

  Running peer(const std::string& tag, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{ZARN_SHARE_PEER, sn_, "--discovery",
                                  "127.0.0.1:" + std::to_string(*sim_->discovery_port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return home_.start_program(argv, tag);
  }

  // Started, connected the expected way, and receiving.
  static void ready(const Running& p, const std::string& how) {
    ASSERT_TRUE(p.wait_for_out("connected " + how, 30s)) << p.out() << p.err();
    ASSERT_TRUE(p.wait_for_out("value ", 10s)) << p.out() << p.err();
  }

  // After the switch the peer receives again, and every value follows the one before.
  static void consecutive_after_switch(const Running& p, const std::string& how) {
    ASSERT_TRUE(p.wait_for_out("resubscribed " + how, 15s)) << p.out() << p.err();
    EXPECT_TRUE(zarn_eventually([&] { return values_after(p.out(), "resubscribed").size() >= 300; }, 15s))
        << p.out().substr(p.out().size() > 2000 ? p.out().size() - 2000 : 0);
    const auto v = values_after(p.out(), "resubscribed");
    EXPECT_EQ(gaps_in(v), "") << v.size() << " values after the switch";
  }

  template <class P>
  static bool zarn_eventually(P pred, std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  void takeover_after(int holder_signal) {
    Running holder = peer("holder");
    ready(holder, "Udp");
    Running second = peer("second");
    ready(second, "Zenoh");
    ASSERT_TRUE(second.wait_for_err("Started bridge watcher for 'cli' (sn: " + sn_ + ", priority=2)", 10s))
        << second.err();
    Running third = peer("third");
    ready(third, "Zenoh");
    ASSERT_TRUE(third.wait_for_err("Started bridge watcher for 'cli' (sn: " + sn_ + ", priority=3)", 10s))
        << third.err();

    const auto gone = std::chrono::steady_clock::now();
    holder.signal(holder_signal);
    EXPECT_EQ(holder.wait(), holder_signal == SIGKILL ? 128 + SIGKILL : 0) << holder.err();
    // A killed holder's session goes at once, every token with it; one that ends cleanly withdraws its bridge
    // before its node token, which the attached processes leave out of their queue. Either way the first in
    // line is rank 0 and takes over, and the next re-attaches through it.
    ASSERT_TRUE(second.wait_for_err("[cli] Takeover succeeded (priority=2)", kTakeoverBound)) << second.err();
    EXPECT_LT(std::chrono::steady_clock::now() - gone, kTakeoverBound);
    EXPECT_NE(second.err().find("[cli] Bridge down, priority=2, rank=0, waiting 4."), std::string::npos)
        << second.err();
    ASSERT_TRUE(third.wait_for_err("[cli] New bridge already exists, reconnecting via Zenoh", 15s)) << third.err();
    EXPECT_NE(third.err().find("[cli] Bridge down, priority=3, rank=1, waiting 6."), std::string::npos)
        << third.err();
    consecutive_after_switch(second, "Udp");
    consecutive_after_switch(third, "Zenoh");
    EXPECT_EQ(third.err().find("Takeover succeeded"), std::string::npos);

    for (auto* p : {&second, &third}) {
      p->signal(SIGINT);
      EXPECT_EQ(p->wait(), 0);
    }
  }

  std::string sn_ = "ZH2K0031";
  std::unique_ptr<sim::Simulator> sim_;
  ZarnHome home_;
};

TEST_F(Share, AKilledHolderIsTakenOverByTheFirstInLineAndTheNextReattachesThroughIt) { takeover_after(SIGKILL); }

// A loopback port free now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  ::close(fd);
  return ntohs(at.sin_port);
}

// Whether a session linked only with endpoint finds the device's token there.
bool token_at(const std::string& endpoint, const std::string& sn) {
  client::zenoh::Config c;
  if (!c.insert_json5("scouting/multicast/enabled", "false") || !c.insert_json5("listen/endpoints", "[]") ||
      !c.insert_json5("connect/endpoints", "[\"" + endpoint + "\"]"))
    return false;
  auto s = client::zenoh::Session::open(c);
  if (!s) return false;
  auto replies = s->liveliness_get("zarn/" + sn + "/@alive");
  bool found = replies && replies->blocking_recv().has_value();
  s->close();
  return found;
}

// The README's fixed-port file (on loopback here): the known address leads to the holder although a one-shot
// command opened its session first, and after a takeover on this host to the new holder.
TEST_F(Share, TheFixedListenPortLeadsToTheHolderAfterAOneShotCommandAndATakeover) {
  const std::string fixed = "tcp/127.0.0.1:" + std::to_string(free_port());
  const auto file = home_.root() / "zenoh.json5";
  std::ofstream(file) << R"({ listen: { endpoints: [")" << fixed << R"(", "tcp/127.0.0.1:0"] } })";
  home_.set_env("ZARN_ZENOH_CONFIG", file.string());

  Running one_shot = home_.start({"devices"});
  Running holder = peer("holder");
  ready(holder, "Udp");
  EXPECT_EQ(one_shot.wait(), 0) << one_shot.err();
  EXPECT_TRUE(zarn_eventually([&] { return token_at(fixed, sn_); }, 10s)) << holder.err();

  Running second = peer("second");
  ready(second, "Zenoh");
  holder.signal(SIGKILL);
  (void)holder.wait();
  ASSERT_TRUE(second.wait_for_err("[cli] Takeover succeeded (priority=2)", kTakeoverBound)) << second.err();
  // Within the new holder's retry of the port.
  EXPECT_TRUE(zarn_eventually([&] { return token_at(fixed, sn_); }, 10s)) << second.err();
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(), 0);
}


TEST_F(Share, AHolderThatEndsCleanlyIsTakenOverTheSameWay) { takeover_after(SIGINT); }

// Three processes on one device; the holder ends cleanly, again and again, and a new process takes its place
// as a reader each time. Every time exactly one of the two left takes over, the other reads through it, and
// neither misses a frame once it has subscribed again.
TEST_F(Share, AHolderThatEndsCleanlyTwentyTimesInARowIsTakenOverByExactlyOneSurvivorEachTime) {
  constexpr int kRounds = 20;
  const std::string took = "[cli] Takeover succeeded";
  const std::string reattached = "[cli] New bridge already exists, reconnecting via Zenoh";
  const std::string watching = "Started bridge watcher for 'cli' (sn: " + sn_ + ", priority=";
  int started = 0;
  auto join = [&](const std::string& how) {
    auto p = std::make_unique<Running>(peer("peer" + std::to_string(++started)));
    ready(*p, how);
    if (how == "Zenoh") {
      EXPECT_TRUE(p->wait_for_err(watching, 10s)) << p->err();
    }
    return p;
  };
  std::vector<std::unique_ptr<Running>> peers;
  peers.push_back(join("Udp"));
  peers.push_back(join("Zenoh"));
  peers.push_back(join("Zenoh"));
  ASSERT_FALSE(HasFatalFailure());
  std::size_t holder = 0;

  struct Seen {
    std::size_t took, reattached, resubscribed, watching;
  };
  auto seen = [&](const Running& p) {
    const std::string err = p.err();
    return Seen{count_of(err, took), count_of(err, reattached), count_of(p.out(), "resubscribed "),
                count_of(err, watching)};
  };

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // What the two others have shown before the holder is told to go: they may take over and re-attach while it
    // is still ending (it withdraws its bridge first), before its exit is seen here.
    std::vector<Seen> before;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (i != holder) before.push_back(seen(*peers[i]));
    }
    peers[holder]->signal(SIGINT);
    ASSERT_EQ(peers[holder]->wait(), 0) << peers[holder]->err();
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(holder));
    auto tails = [&] {
      std::string out;
      for (const auto& p : peers) out += p->err().substr(p->err().size() > 3000 ? p->err().size() - 3000 : 0) + "\n--\n";
      return out;
    };

    // Both have acted: one took over, the other re-attached.
    ASSERT_TRUE(zarn_eventually(
        [&] {
          const Seen now[2] = {seen(*peers[0]), seen(*peers[1])};
          return (now[0].took > before[0].took || now[1].took > before[1].took) &&
                 (now[0].reattached > before[0].reattached || now[1].reattached > before[1].reattached);
        },
        kTakeoverBound + 10s))
        << tails();
    const std::size_t winner = seen(*peers[0]).took > before[0].took ? 0 : 1;
    const std::size_t other = 1 - winner;
    EXPECT_EQ(seen(*peers[winner]).took, before[winner].took + 1) << tails();
    EXPECT_EQ(seen(*peers[winner]).reattached, before[winner].reattached) << tails();
    EXPECT_EQ(seen(*peers[other]).took, before[other].took) << "exactly one takes over\n" << tails();

    // The new holder reads the device directly, the other through its bridge, each with every frame in turn.
    for (auto [i, how] : {std::pair{winner, "Udp"}, std::pair{other, "Zenoh"}}) {
      const Running& p = *peers[i];
      ASSERT_TRUE(zarn_eventually([&] { return seen(p).resubscribed > before[i].resubscribed; }, 15s)) << p.out();
      const std::string out = p.out();
      const auto last = out.rfind("resubscribed ");
      EXPECT_EQ(out.substr(last, out.find('\n', last) - last), "resubscribed " + std::string(how));
      EXPECT_TRUE(zarn_eventually([&] { return values_after(p.out(), "resubscribed").size() >= 300; }, 15s));
      EXPECT_EQ(gaps_in(values_after(p.out(), "resubscribed")), "");
    }
    ASSERT_TRUE(zarn_eventually([&] { return seen(*peers[other]).watching > before[other].watching; }, 10s))
        << "the one that re-attached is in the queue again\n" << peers[other]->err();
    ASSERT_FALSE(HasFailure()) << tails();

    holder = winner;
    peers.push_back(join("Zenoh"));
    ASSERT_FALSE(HasFatalFailure());
  }

  for (auto& p : peers) {
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0);
  }
}

TEST_F(Share, AnAttachOnlyPeerKeepsItsConnectionWhenTheBridgeComesBackInTimeAndLetsGoWhenItStaysAway) {
  Running holder = peer("holder");
  ready(holder, "Udp");
  Running attached = peer("attached", {"--attach-only"});
  ready(attached, "Zenoh");
  ASSERT_TRUE(attached.wait_for_err("Started disconnect-only bridge watcher for 'cli' (sn: " + sn_ + ")", 10s))
      << attached.err();
  // This process plays the holder coming back: it declares the device's token within the grace period.
  setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);
  auto stand_in = client::zenoh::Session::open({});
  ASSERT_TRUE(stand_in) << stand_in.error().to_string();

  holder.signal(SIGKILL);
  (void)holder.wait();
  const std::string rechecking = "[cli] Bridge down (sn=" + sn_ + "), re-checking after grace period";
  ASSERT_TRUE(attached.wait_for_err(rechecking, 10s)) << attached.err();
  auto token = stand_in->declare_token("zarn/" + sn_ + "/@alive");
  ASSERT_TRUE(token);
  ASSERT_TRUE(attached.wait_for_err("[cli] @alive returned within grace period; keeping connection", 10s))
      << attached.err();
  EXPECT_EQ(attached.err().find("Bridge still down"), std::string::npos) << attached.err();

  // Now it goes for good.
  token->undeclare();
  ASSERT_TRUE(zarn_eventually([&] { return count_of(attached.err(), rechecking) == 2; }, 10s)) << attached.err();
  ASSERT_TRUE(attached.wait_for_err("[cli] Bridge still down, disconnecting", 10s)) << attached.err();
  EXPECT_TRUE(attached.wait_for_out("event disconnected cli HeartbeatTimeout", 5s)) << attached.out();
  EXPECT_EQ(attached.err().find("Takeover"), std::string::npos) << attached.err();
  attached.signal(SIGINT);
  EXPECT_EQ(attached.wait(), 0);
}

// The device still keeps the session of a holder that died (it never expires one here), and a token of the
// device is seen whose bridge cannot be reached: this process plays that holder, with the token and either no
// bridge at all or one that takes queries and never answers (a stopped process). A connect by serial number
// says so within the open bound, naming the token and where its holder is linked, instead of waiting for the
// bridge and then giving the device's refusal of a second session.
TEST_F(Share, AHolderSeenByItsTokenWhoseBridgeDoesNotAnswerIsNamedWithinTheOpenBound) {
  sim::SimOptions o;
  o.identity.type = sim::DeviceType::Zh2;
  o.identity.sn = sn_;
  o.discovery_port = 0;
  o.expire_sessions = false;
  auto kept = sim::Simulator::start(std::move(o));
  ASSERT_TRUE(kept) << kept.error().message();
  sim_ = std::move(*kept);
  Running holder = peer("holder");
  ready(holder, "Udp");
  holder.signal(SIGKILL);
  (void)holder.wait();
  setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);

  for (const bool takes_queries : {false, true}) {
    SCOPED_TRACE(takes_queries ? "a bridge that never answers" : "no bridge");
    auto stand_in = client::zenoh::Session::open({});
    ASSERT_TRUE(stand_in) << stand_in.error().to_string();
    std::mutex held_mu;
    std::vector<client::zenoh::Query> held;
    std::optional<client::zenoh::Queryable> bridge;
    if (takes_queries) {
      auto q = stand_in->declare_queryable("zarn/" + sn_ + "/@capability", [&](client::zenoh::Query query) {
        std::lock_guard lock(held_mu);
        held.push_back(std::move(query));
      });
      ASSERT_TRUE(q);
      bridge = std::move(*q);
    }
    auto token = stand_in->declare_token("zarn/" + sn_ + "/@alive");
    ASSERT_TRUE(token);

    const auto started = std::chrono::steady_clock::now();
    Running late = peer(takes_queries ? "late-held" : "late");
    EXPECT_EQ(late.wait(), 1) << late.out() << late.err();
    // 3 s, with room for a loaded machine; the wait it replaces was over 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << late.err();
    const std::string said = "error: Device not found: " + sn_ +
                             " is shared by another process that does not answer: its token 'zarn/" + sn_ +
                             "/@alive' of " + stand_in->zid() + " at ";
    EXPECT_NE(late.out().find(said), std::string::npos) << late.out() << late.err();
    EXPECT_EQ(late.out().find("Session already exists"), std::string::npos) << late.out();
    stand_in->close();
  }
}

}  // namespace
}  // namespace zarn::e2e
