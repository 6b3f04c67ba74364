// Many zarn processes on one host, each linking only with the processes its devices need: run by
// tests/netns/with-devices.sh (see CMakeLists.txt) with two ZH2s, "ZH2K0071" and "ZH2K0072", each on UDP port
// 7001 of its own namespace. Skipped anywhere else.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "netns_hand.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSnA = "ZH2K0071";
constexpr std::string_view kSnB = "ZH2K0072";
// lease 3 s, a rank-0 wait of at most 4.5 s, and room for a loaded machine.
constexpr auto kManyTakeoverBound = 3s + 4500ms + 8s;

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Who each process is linked with over unix sockets, from the kernel's table (`ss`): pid -> the pids at the other
// ends of its connected sockets.
std::map<pid_t, std::multiset<pid_t>> unix_links(const ZarnHome& home) {
  const Outcome ss = home.shell("ss -xpnH state established");
  std::map<std::string, pid_t> owner;                       // socket inode -> its process
  std::vector<std::pair<std::string, std::string>> sockets;  // own inode, peer inode
  std::istringstream in(ss.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    const auto at = line.find("pid=");
    if (w.size() < 7 || at == std::string::npos) continue;
    const pid_t pid = std::stoi(line.substr(at + 4));
    // u_str 0 0 <local> <inode> <peer> <peer inode> users:...
    owner[w[4]] = pid;
    sockets.emplace_back(w[4], w[6]);
  }
  std::map<pid_t, std::multiset<pid_t>> out;
  for (const auto& [own, peer] : sockets) {
    auto a = owner.find(own), b = owner.find(peer);
    if (a != owner.end() && b != owner.end() && a->second != b->second) out[a->second].insert(b->second);
  }
  return out;
}

class ShareLinksNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ips_ = netns_device_ips();
    if (ips_.size() != 2) GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    home_.set_env("NO_COLOR", "1");
  }

  // A `zarn sub sim/ticks` that streams, holding the device at ip or reading it by serial number.
  Running sub(const std::vector<std::string>& how) const {
    std::vector<std::string> args{"sub", "sim/ticks"};
    args.insert(args.end(), how.begin(), how.end());
    Running r = home_.start(args);
    EXPECT_TRUE(r.wait_for_err("subscribed to 'sim/ticks'", 30s)) << r.err();
    return r;
  }
  Running holder(std::size_t device) const { return sub({"--address", ips_[device] + ":7001"}); }
  Running reader(std::string_view sn) const { return sub({"--sn", std::string(sn)}); }

  // A first read by serial number, once the holder shares the device.
  Outcome shared_read(std::string_view sn) const {
    Outcome got;
    for (int i = 0; i < 30; ++i) {
      got = home_.run({"get", "sim/counter", "--sn", std::string(sn)});
      if (got.code == 0) break;
      std::this_thread::sleep_for(300ms);
    }
    return got;
  }

  Running share_peer(std::string_view sn, const std::string& tag) const {
    return home_.start_program({ZARN_SHARE_PEER, std::string(sn), "--discovery", ips_[0] + ":50000"}, tag);
  }

  std::vector<std::string> ips_;
  ZarnHome home_;
};

TEST_F(ShareLinksNetns, ThirtyTwoProcessesOfTwoDevicesEachLinkOnlyWithTheHolderOfTheirs) {
  Running holder_a = holder(0);
  Running holder_b = holder(1);
  ASSERT_EQ(shared_read(kSnA).code, 0);
  ASSERT_EQ(shared_read(kSnB).code, 0);
  std::vector<Running> readers_a, readers_b;
  for (int i = 0; i < 14; ++i) {
    readers_a.push_back(reader(kSnA));
    readers_b.push_back(reader(kSnB));
  }
  // Two one-shot commands beside them: a read of one device, and one that uses nothing shared.
  const Outcome get = home_.run({"get", "sim/counter", "--sn", std::string(kSnA)});
  EXPECT_EQ(get.code, 0) << get.err;
  const Outcome version = home_.run({"--version"});
  EXPECT_EQ(version.code, 0) << version.err;

  const auto links = unix_links(home_);
  auto linked = [&](const Running& p) { return links.contains(p.pid()) ? links.at(p.pid()) : std::multiset<pid_t>{}; };
  for (auto [readers, holder] : {std::pair{&readers_a, &holder_a}, std::pair{&readers_b, &holder_b}}) {
    std::multiset<pid_t> attached;
    for (const auto& r : *readers) {
      EXPECT_EQ(linked(r), std::multiset<pid_t>{holder->pid()}) << "a reader links with its device's holder only";
      EXPECT_LE(open_descriptors(r.pid()), 30u);
      attached.insert(r.pid());
    }
    EXPECT_EQ(linked(*holder), attached) << "a holder links with those that read its device, once each";
    EXPECT_LE(open_descriptors(holder->pid()), 30u + readers->size());
  }
  for (auto* group : {&readers_a, &readers_b})
    for (auto& r : *group) r.signal(SIGINT);
  for (auto* group : {&readers_a, &readers_b})
    for (auto& r : *group) EXPECT_EQ(r.wait(), 0) << r.err();
  holder_a.signal(SIGINT);
  holder_b.signal(SIGINT);
  EXPECT_EQ(holder_a.wait(), 0) << holder_a.err();
  EXPECT_EQ(holder_b.wait(), 0) << holder_b.err();
}

TEST_F(ShareLinksNetns, AKilledHolderOfManyReadersIsTakenOverByExactlyOne) {
  Running holder = share_peer(kSnA, "holder");
  ASSERT_TRUE(holder.wait_for_out("connected Udp", 30s)) << holder.out() << holder.err();
  std::vector<Running> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(share_peer(kSnA, "peer" + std::to_string(i)));
    const std::string watching =
        "Started bridge watcher for 'cli' (sn: " + std::string(kSnA) + ", priority=" + std::to_string(i + 2) + ")";
    ASSERT_TRUE(peers.back().wait_for_err(watching, 30s)) << peers.back().err();
  }
  holder.signal(SIGKILL);
  (void)holder.wait();
  ASSERT_TRUE(peers[0].wait_for_err("[cli] Takeover succeeded (priority=2)", kManyTakeoverBound)) << peers[0].err();
  for (std::size_t i = 1; i < peers.size(); ++i)
    EXPECT_TRUE(peers[i].wait_for_err("[cli] New bridge already exists, reconnecting via Zenoh", kManyTakeoverBound))
        << peers[i].err();
  std::size_t took = 0;
  for (const auto& p : peers) took += p.err().find("Takeover succeeded") != std::string::npos;
  EXPECT_EQ(took, 1u);
  for (auto& p : peers) {
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
  }
}

TEST_F(ShareLinksNetns, AHolderOutOfDescriptorsRefusesItsReadersWithTheReasonAndGoesOn) {
  // 64 open files: its own take about 25, so some 40 readers in, the next are refused.
  Running holder = home_.start_program(
      {"/usr/bin/prlimit", "--nofile=64", "--", ZARN_BINARY, "sub", "sim/ticks", "--address", ips_[0] + ":7001"}, "holder");
  ASSERT_TRUE(holder.wait_for_err("subscribed to 'sim/ticks'", 30s)) << holder.err();
  ASSERT_EQ(shared_read(kSnA).code, 0);
  std::vector<Running> readers;
  std::optional<Outcome> refused;
  for (int i = 0; i < 60 && !refused; ++i) {
    const Outcome got = home_.run({"get", "sim/counter", "--sn", std::string(kSnA)});
    if (got.code != 0) {
      refused = got;
      break;
    }
    Running r = home_.start({"sub", "sim/ticks", "--sn", std::string(kSnA)});
    if (!r.wait_for_err("subscribed to 'sim/ticks'", 30s)) {
      r.signal(SIGINT);
      (void)r.wait();
      continue;
    }
    readers.push_back(std::move(r));
  }
  ASSERT_TRUE(refused) << "the holder took " << readers.size() << " readers";
  EXPECT_NE(refused->err.find(std::string(kSnA) +
                              " is shared by another process that cannot take more links: it is out of file descriptors"),
            std::string::npos)
      << refused->err;
  EXPECT_EQ(refused->err.find("Session already exists"), std::string::npos) << refused->err;
  // The holder goes on with those it has, and said why once.
  for (auto& r : readers) {
    r.signal(SIGINT);
    EXPECT_EQ(r.wait(), 0) << r.err();
  }
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();
  // Its records: its log files, or its standard error.
  const Outcome logs = home_.shell("grep -rah 'cannot accept a link' " + home_.logs().string() + " 2>/dev/null; true");
  const std::string records = logs.out.empty() ? holder.err() : logs.out;
  std::size_t told = 0;
  for (auto at = records.find("cannot accept a link"); at != std::string::npos;
       at = records.find("cannot accept a link", at + 1))
    ++told;
  EXPECT_EQ(told, 1u) << "once, with the reason: " << records;
  EXPECT_NE(records.find("(open files limit 64)"), std::string::npos) << records;
}

}  // namespace
}  // namespace zarn::e2e
