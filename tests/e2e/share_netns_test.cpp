// One simulated hand held by one zarn process and used by others, with the binary's real scan (a --sn connect
// scans, and scans broadcast): run by tests/netns/with-devices.sh (see CMakeLists.txt) with one ZH2 "ZH2K0041"
// on UDP port 7001 whose frame log is named by ZARN_SHARE_FRAME_LOG. The device has one session, so the
// readers' direct connect is refused and they fall back to the holder's bridge. Skipped anywhere else.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSn = "ZH2K0041";

class ShareNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream in(std::getenv("ZARN_NETNS_DEVICE_IPS") != nullptr ? std::getenv("ZARN_NETNS_DEVICE_IPS") : "");
    for (std::string w; in >> w;) ips_.push_back(w);
    if (ips_.size() != 1 || std::getenv("ZARN_SHARE_FRAME_LOG") == nullptr) {
      GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    }
    sim_ = ips_[0] + ":7001";
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("NO_COLOR", "1");
  }

  // SET requests the device has received so far.
  static std::size_t sets_received() {
    std::ifstream in(std::getenv("ZARN_SHARE_FRAME_LOG"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(" type=0x22 ") != std::string::npos;
    return n;
  }

  // A first read through the bridge, once the holder shares the device.
  Outcome first_shared_read() const {
    Outcome got;
    for (int i = 0; i < 30; ++i) {
      got = home_.run({"--json", "get", "sim/counter", "--sn", std::string(kSn)});
      if (got.code == 0) break;
      std::this_thread::sleep_for(300ms);
    }
    return got;
  }

  std::vector<std::string> ips_;
  std::string sim_;
  ZarnHome home_;
};

TEST_F(ShareNetns, ReadersOfAHeldDeviceGoThroughTheHoldersBridgeReadOnly) {
  const Outcome set = home_.run({"set", "sim/counter", "42", "--address", sim_});
  ASSERT_EQ(set.code, 0) << set.err;
  Running owner = home_.start({"sub", "sim/ticks", "--address", sim_});
  ASSERT_TRUE(owner.wait_for_err("subscribed to 'sim/ticks'", 15s)) << owner.err();

  const Outcome got = first_shared_read();
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("\"value\": 42"), std::string::npos) << got.out;

  const std::size_t sets = sets_received();
  const Outcome refused = home_.run({"set", "sim/counter", "5", "--sn", std::string(kSn)});
  EXPECT_NE(refused.code, 0) << refused.out;
  EXPECT_NE(refused.err.find("direct_only"), std::string::npos) << refused.err;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sets_received(), sets) << "no SET reached the device";

  const Outcome direct = home_.run({"get", "sim/counter", "--address", sim_});
  EXPECT_NE(direct.code, 0) << direct.out;
  EXPECT_NE(direct.err.find("Session already exists on device"), std::string::npos) << direct.err;

  // An item that needs the hand to itself connects directly and is refused before anything moves, with its
  // holder named.
  const Outcome exclusive =
      home_.run({"--json", "doctor", "thumb_opposition", "--sn", std::string(kSn), "-y"});
  EXPECT_EQ(exclusive.code, 1) << exclusive.out << exclusive.err;
  EXPECT_EQ(exclusive.out, "");
  EXPECT_NE(exclusive.err.find("Session already exists on device"), std::string::npos) << exclusive.err;
  EXPECT_NE(exclusive.err.find("held by another process on this host, which shares it as zarn/ZH2K0041/@alive"),
            std::string::npos)
      << exclusive.err;
  EXPECT_EQ(exclusive.err.find("not fully restored"), std::string::npos) << exclusive.err;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sets_received(), sets) << "no SET reached the device";

  const Outcome sub = home_.run({"--jsonl", "sub", "sim/ticks", "--sn", std::string(kSn), "--count", "3000"});
  ASSERT_EQ(sub.code, 0) << sub.err;
  std::istringstream lines(sub.out);
  std::vector<std::uint64_t> values;
  for (std::string line; std::getline(lines, line);) values.push_back(std::stoull(line));
  ASSERT_EQ(values.size(), 3000u);
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < values.size(); ++i) gaps += values[i] != values[i - 1] + 1;
  EXPECT_EQ(gaps, 0u) << "first " << values.front() << ", last " << values.back();

  owner.signal(SIGINT);
  EXPECT_EQ(owner.wait(), 0) << owner.err();
}

TEST_F(ShareNetns, AfterATakeoverZarnReadsThroughTheNewHolder) {
  auto peer = [&](const std::string& tag) {
    return home_.start_program({ZARN_SHARE_PEER, std::string(kSn), "--discovery", ips_[0] + ":50000"}, tag);
  };
  Running holder = peer("holder");
  ASSERT_TRUE(holder.wait_for_out("connected Udp", 30s)) << holder.out() << holder.err();
  Running second = peer("second");
  ASSERT_TRUE(second.wait_for_err("Started bridge watcher for 'cli' (sn: ZH2K0041, priority=2)", 30s)) << second.err();
  Running third = peer("third");
  ASSERT_TRUE(third.wait_for_err("Started bridge watcher for 'cli' (sn: ZH2K0041, priority=3)", 30s)) << third.err();

  holder.signal(SIGKILL);
  (void)holder.wait();
  ASSERT_TRUE(second.wait_for_err("[cli] Takeover succeeded (priority=2)", 20s)) << second.err();
  ASSERT_TRUE(third.wait_for_err("[cli] New bridge already exists, reconnecting via Zenoh", 15s)) << third.err();
  ASSERT_TRUE(third.wait_for_out("resubscribed Zenoh", 15s)) << third.out() << third.err();

  const Outcome got = first_shared_read();
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_NE(got.out.find("\"value\""), std::string::npos) << got.out;
  for (auto* p : {&second, &third}) {
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0) << p->err();
  }
}

}  // namespace
}  // namespace zarn::e2e
