// One writer on a Zenoh hand whatever the road: while one process holds the hand (a `sub`, or a teleoperation
// through tools/zarn-teleop-peer), a second zarn reaches the hand's own queryables through the holder's router,
// and its writes are refused there as they are for a held UDP hand. Run with the Zenoh hand of
// zenoh_hand_netns_test.cpp (and its glove, for the teleoperation); skipped anywhere else.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "netns_hand.hpp"
#include "teleop_peer.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace zenoh_hand_writer_netns_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSn = "ZH2K0171";
constexpr std::string_view kDirectOnly =
    "direct_only: device is already controlled by another process. Only one writer allowed \xE2\x80\x94 close that "
    "process and reconnect to take over.";

struct Write {
  const char* path;
  const char* value;  // what the refused write would have set
};

class ZenohHandWriterNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ips_ = netns_device_ips();
    if (ips_.size() < 2) GTEST_SKIP() << "run by tests/netns/with-devices.sh with the Zenoh hand and a glove";
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
    // The teleoperation peer's sessions meet the binary's in the home's rendezvous directory.
    setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);
    setenv("HOME", home_.home().c_str(), 1);
  }

  std::string hand_address() const { return ips_[0] + ":7447"; }

  // The value as a reader sees it (through the holder while there is one).
  std::string read(const char* path) const {
    const Outcome got = home_.run({"--json", "get", path, "--sn", kSn});
    EXPECT_EQ(got.code, 0) << path << ": " << got.err;
    return got.out;
  }

  // Every writer and resource against the holder that runs now.
  void expect_writes_refused(const std::string& holder) {
    const std::vector<Write> writes = {
        {"control_mode", R"({"joints":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]})"},
        {"sim/counter", "1717"},
    };
    for (const Write& w : writes) {
      const std::string before = read(w.path);
      for (const std::vector<std::string>& target :
           {std::vector<std::string>{"--sn", kSn}, std::vector<std::string>{"--address", hand_address()}}) {
        SCOPED_TRACE(holder + ": set " + w.path + " " + target[0]);
        std::vector<std::string> args{"set", w.path, w.value};
        args.insert(args.end(), target.begin(), target.end());
        const Outcome set = home_.run(args);
        EXPECT_EQ(set.code, 1) << set.out << set.err;
        EXPECT_NE(set.err.find(kDirectOnly), std::string::npos) << set.err;
        EXPECT_EQ(read(w.path), before) << "the hand took the write";
      }
    }
  }

  std::vector<std::string> ips_;
  ZarnHome home_;
};

TEST_F(ZenohHandWriterNetns, ASecondWriterIsRefusedWhileAnotherProcessHoldsTheHand) {
  {
    Running holder = home_.start({"--jsonl", "sub", "sim/ticks", "--sn", kSn});
    ASSERT_TRUE(holder.wait_for_err("(Ctrl+C to stop)", 30s)) << holder.err();
    expect_writes_refused("sub");
    holder.signal(SIGINT);
    EXPECT_EQ(holder.wait(), 0) << holder.err();
  }
  {
    auto peer = std::make_unique<Peer>(ZARN_TELEOP_PEER, std::vector<std::string>{"--glove", ips_[1] + ":7001"},
                                       hand_address(), home_.root(), 100);
    ASSERT_TRUE(peer->wait_for("ready", 30s)) << read_file(home_.root() / "peer.err");
    expect_writes_refused("teleoperation");
    peer.reset();  // ends it
  }

  // The holder has ended: the hand is anyone's to write again.
  const Outcome set = home_.run({"set", "sim/counter", "1718", "--sn", kSn});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_NE(read("sim/counter").find("1718"), std::string::npos);
}

}  // namespace
}  // namespace zenoh_hand_writer_netns_test
}  // namespace zarn::e2e
