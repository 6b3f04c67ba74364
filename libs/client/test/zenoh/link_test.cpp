// Sessions in two processes on this host: discovery, queries, subscriptions, matching, liveliness,
// leases, routing through a router, and refusal of another user's process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.hpp"
#include "session_fixture.hpp"
#include "zarn/client/zenoh/session_config.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;

Config fast_lease() {
  Config c;
  EXPECT_TRUE(c.insert_json5("transport/link/tx/lease", "1000"));
  return c;
}

struct Holder {
  ChildProcess child;
  explicit Holder(std::vector<std::string> extra = {}) : child([&] {
    std::vector<std::string> argv{ZARN_ZENOH_PEER, "holder"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }()) {
    auto l = child.line();
    EXPECT_EQ(l, "ready");
  }
};

TEST(Link, RendezvousDirectoryIsPrivate) {
  auto s = Session::open(Config{}).value();
  auto dir = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/zarn-zenoh";
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // A directory others may enter is refused, not used.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  auto r = Session::open(Config{});
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::RuntimeDirectory);
}

TEST(Link, ListensOnLoopbackOnly) {
  auto s = Session::open(Config{}).value();
  ASSERT_EQ(s.locators().size(), 1u);
  EXPECT_TRUE(s.locators()[0].starts_with("tcp/127.0.0.1:")) << s.locators()[0];
  EXPECT_NE(s.locators()[0], "tcp/127.0.0.1:0");
}

TEST(Link, SecondProcessFindsQueriesSubscribesAndSeesMatching) {
  Holder a;
  auto b = Session::open(fast_lease()).value();
  EXPECT_TRUE(b.peers().empty()) << "a session links with others when it needs them";

  auto alive = drain(b.liveliness_get("zarn/*/@alive").value());
  EXPECT_TRUE(eventually([&] { return b.peers().empty(); })) << "a scan leaves no link behind";
  ASSERT_TRUE(alive.ended);
  ASSERT_EQ(alive.values.size(), 1u);
  EXPECT_EQ(alive.values[0].result->key_expr, "zarn/SN1/@alive");

  auto replies = drain(b.get("zarn/SN1/ping", {.payload = bytes("x")}).value());
  ASSERT_TRUE(replies.ended);
  ASSERT_EQ(replies.values.size(), 1u);
  EXPECT_EQ(text(replies.values[0].result->payload), "pong:x");
  EXPECT_EQ(b.peers().size(), 1u) << "the holder of SN1, found through the rendezvous directory";
  EXPECT_TRUE(drain(b.get("zarn/SN1/@capability").value()).values.empty()) << "\"@\" chunks escape \"**\"";

  auto sub = b.declare_subscriber("zarn/SN1/**").value();
  EXPECT_EQ(a.child.line(), "matching 1");
  sub.undeclare();
  EXPECT_EQ(a.child.line(), "matching 0");
}

// A process that publishes on a device's keys without holding it (a teleoperation's commands) reaches the device's
// subscribers itself: the holder passes on no other process's samples. Either may come first.
TEST(Link, PublisherThatHoldsNothingReachesTheDevicesSubscribersWhicheverComesFirst) {
  Holder a;
  for (bool publisher_first : {true, false}) {
    SCOPED_TRACE(publisher_first ? "publisher first" : "subscriber first");
    std::optional<ChildProcess> commander;
    auto start_commander = [&] {
      commander.emplace(std::vector<std::string>{ZARN_ZENOH_PEER, "commander"});
      ASSERT_EQ(commander->line(), "ready");
    };
    if (publisher_first) start_commander();
    auto b = Session::open(fast_lease()).value();
    auto sub = b.declare_subscriber("zarn/SN1/joint_command").value();
    if (!publisher_first) start_commander();
    auto sample = recv_for(sub.receiver(), 5000ms);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->key_expr, "zarn/SN1/joint_command");
    EXPECT_EQ(b.peers().size(), 2u) << "the holder and the publisher, nothing else";
    // The holder, which published before it took the device, is found by its token only.
    std::size_t publishers = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/zarn-zenoh"))
      publishers += e.path().filename().string().starts_with("p.");
    EXPECT_EQ(publishers, 1u);
  }
}

TEST(Link, LargePayloadsAndBurstsCrossWholeAndInOrder) {
  ChildProcess echo({ZARN_ZENOH_PEER, "echo"});
  ASSERT_EQ(echo.line(), "ready");
  auto b = Session::open(Config{}).value();  // the echo's lease: a short one could run out while the echo reads
  auto payload = [](std::size_t n, std::size_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    return out;
  };
  // Far larger than a socket's buffer and than one read: written as room comes, read in pieces.
  auto big = payload(6 * 1024 * 1024, 7);
  auto one = drain(b.get("bench/big", {.payload = big}).value(), 20'000ms);
  ASSERT_TRUE(one.ended);
  ASSERT_EQ(one.values.size(), 1u);
  EXPECT_TRUE(one.values[0].result->payload == big);

  // Many gets at once, none read until all are sent: both ends queue behind full sockets.
  std::vector<rt::mpsc::Receiver<Reply>> pending;
  for (std::size_t i = 0; i < 200; ++i) pending.push_back(b.get("bench/" + std::to_string(i), {.payload = payload(64 * 1024, i)}).value());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto d = drain(pending[i], 20'000ms);
    ASSERT_TRUE(d.ended) << i;
    ASSERT_EQ(d.values.size(), 1u) << i;
    EXPECT_EQ(d.values[0].result->key_expr, "bench/" + std::to_string(i));
    EXPECT_TRUE(d.values[0].result->payload == payload(64 * 1024, i)) << i;
  }
}

TEST(Link, KilledProcessLosesItsTokensWithinTheLease) {
  Holder a;
  auto b = Session::open(fast_lease()).value();
  auto watch = b.declare_liveliness_subscriber("zarn/*/@alive", {.history = true}).value();
  ASSERT_EQ(recv_for(watch.receiver())->kind, SampleKind::Put);

  // A process that stops answering: the lease runs out.
  a.child.signal(SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  auto gone = recv_for(watch.receiver(), 2000ms + 1000ms);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, SampleKind::Delete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  a.child.kill_now();  // resumed, it would be linked with again on the next need

  // kill -9: the link ends with it.
  Holder c;
  ASSERT_TRUE(eventually([&] { return drain(b.liveliness_get("zarn/*/@alive").value()).values.size() == 1; }));
  ASSERT_EQ(recv_for(watch.receiver())->kind, SampleKind::Put);
  start = std::chrono::steady_clock::now();
  c.child.kill_now();
  gone = recv_for(watch.receiver(), 2000ms);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, SampleKind::Delete);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST(Link, RouterForwardsBetweenProcesses) {
  Config router_config;
  ASSERT_TRUE(router_config.insert_json5("mode", R"("router")"));
  auto router = Session::open(router_config).value();
  Holder a({R"(["router"])"});  // links with the router only
  Config peer_config;
  ASSERT_TRUE(peer_config.insert_json5("scouting/multicast/autoconnect", R"(["router"])"));
  auto p = Session::open(peer_config).value();
  ASSERT_EQ(p.peers(), std::vector<std::string>{router.zid()});
  ASSERT_TRUE(eventually([&] { return drain(p.liveliness_get("zarn/SN1/@alive").value()).values.size() == 1; }));
  auto replies = drain(p.get("zarn/SN1/ping").value());
  ASSERT_EQ(replies.values.size(), 1u);
  EXPECT_EQ(text(replies.values[0].result->payload), "pong:");
  auto sub = p.declare_subscriber("zarn/SN1/rate").value();
  EXPECT_EQ(a.child.line(), "matching 1");
}

TEST(Link, AnotherUsersProcessCannotConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  auto a = Session::open(Config{}).value();
  auto watch = a.declare_liveliness_subscriber("**").value();
  // A copy of the helper that the other user may run.
  char dir[] = "/tmp/zarn-zenoh-peer-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  chmod(dir, 0755);
  auto helper = std::string(dir) + "/zarn_zenoh_peer";
  std::filesystem::copy_file(ZARN_ZENOH_PEER, helper);
  chmod(helper.c_str(), 0755);

  ChildProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper, "connect",
                      a.locators().at(0)});
  auto said = other.line(10s);
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with("error: cannot connect: ")) << *said;
  EXPECT_NE(said->find("another user"), std::string::npos) << *said;
  EXPECT_EQ(other.wait(), 1);
  EXPECT_TRUE(a.peers().empty());
  std::filesystem::remove_all(dir);

  // The same helper run by this user connects.
  ChildProcess same({ZARN_ZENOH_PEER, "connect", a.locators().at(0)});
  EXPECT_EQ(same.line(10s), "ok");
}

}  // namespace
}  // namespace zarn::client::zenoh
