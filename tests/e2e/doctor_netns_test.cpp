// `zarn doctor` as the binary runs it against a glove "ZG1J0031" (holding the hand open) and a ZH2 hand
// "ZH2K0032", each in a network namespace of its own and found by the real broadcast scan: run by
// tests/netns/with-devices.sh (see CMakeLists.txt), skipped anywhere else. The software look-ups go to a loopback
// server of the test's own in the host namespace.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <zarn/nlohmann_json.hpp>

#include "event_log.hpp"
#include "loopback_server.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace doctor_netns_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;

class DoctorNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ips = std::getenv("ZARN_NETNS_DEVICE_IPS");
    if (ips == nullptr || std::string(ips).find(' ') == std::string::npos) {
      GTEST_SKIP() << "run by tests/netns/with-devices.sh";
    }
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_RELEASE_API_URL", lookups_.base());
    home_.set_env("ZARN_PACKAGE_INDEX_URL", lookups_.base());
    home_.set_env("ZARN_RELEASE_ORG", "test-org");
  }
  static const Json* node(const Json& doc, std::string_view id) {
    for (const auto& n : doc["checks"]) {
      if (n.value("id", "") == id) return &n;
    }
    return nullptr;
  }

  zarn::test::net::LoopbackServer lookups_;
  ZarnHome home_;
};

TEST_F(DoctorNetns, CheckupDiagnosesTheGloveAndSkipsTheHandWithTheVerdictsExitCode) {
  const Outcome r = home_.run({"--json", "doctor"});
  const Json doc = Json::parse(r.out);
  const std::string verdict = doc["verdict"];
  EXPECT_EQ(r.code, verdict == "pass" || verdict == "warn" || verdict == "skip" ? 0 : 1) << r.out << r.err;

  const Json* generic = node(doc, "device_generic");
  ASSERT_NE(generic, nullptr) << r.out;
  EXPECT_EQ((*generic)["children"][0]["detail"]["scanned_device_count"], 2);

  const Json* glove = node(doc, "device_zg1j0031");
  ASSERT_NE(glove, nullptr) << r.out;
  EXPECT_EQ((*glove)["label"], "zarn_glove: ZG1J0031");
  ASSERT_EQ((*glove)["children"].size(), 2U);
  EXPECT_EQ((*glove)["children"][0]["id"], "emf_disconnect");
  EXPECT_EQ((*glove)["children"][0]["status"], "pass") << glove->dump(2);
  EXPECT_EQ((*glove)["children"][1]["id"], "tactile_dead_pixel");
  EXPECT_EQ((*glove)["children"][1]["status"], "pass") << glove->dump(2);

  const Json* hand = node(doc, "device_zh2k0032");
  ASSERT_NE(hand, nullptr) << r.out;
  EXPECT_EQ((*hand)["status"], "skip");
  EXPECT_EQ((*hand)["children"][0]["summary"],
            "not attempted: no diagnostic recipe for device (sn=ZH2K0032, device_id=0x02)");

  // Each device check is a usage event (queued only: nothing is uploaded without a key).
  const std::string queue = telemetry_queue_text(home_.home());
  EXPECT_EQ(count_of(queue, R"("check_id":"emf_disconnect","layer":"device","result":"pass")"), 1U) << queue;
  EXPECT_EQ(count_of(queue, R"("check_id":"tactile_dead_pixel","layer":"device","result":"pass")"), 1U);
  EXPECT_EQ(count_of(queue, R"("check_id":"recipe","layer":"access","result":"skip")"), 1U);
}

TEST_F(DoctorNetns, HumanTextHasBothSections) {
  const Outcome r = home_.run({"doctor"});
  EXPECT_LE(r.code, 1) << r.err;
  EXPECT_TRUE(r.out.starts_with("══════ Environment ══════\n")) << r.out;
  EXPECT_NE(r.out.find("\n══════ Generic ══════\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n══════ zarn_glove: ZG1J0031 ══════\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n══════ zarn_hand_2: ZH2K0032 ══════\n└─ ~ connect & diagnose: not attempted"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(r.out.ends_with("\n\n")) << r.out;
}

TEST_F(DoctorNetns, ActiveItemInJsonWithoutYesRefusesBeforeConnecting) {
  const Outcome refused = home_.run({"--json", "doctor", "thumb_opposition", "--sn", "ZH2K0032"});
  EXPECT_EQ(refused.code, 2) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("  - Close other programs using the device."), std::string::npos) << refused.err;
}

// Ctrl+C once while the item runs: the hand is shut down and put back, the run is cancelled (exit 9); the hand then
// passes a whole run.
TEST_F(DoctorNetns, ThumbOppositionIsCancelledOnceThenPassesOnTheHand) {
  Running cancelled = home_.start({"--json", "doctor", "thumb_opposition", "--sn", "ZH2K0032", "-y"});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  cancelled.signal(SIGINT);
  EXPECT_EQ(cancelled.wait(), 9) << cancelled.err();
  const Json stopped = Json::parse(cancelled.out());
  EXPECT_EQ(stopped["verdict"], "indeterminate");
  EXPECT_EQ(stopped["summary"]["message"], "The check was cancelled by Ctrl+C.") << cancelled.out();
  const std::string cause = stopped.value("cause", "");
  EXPECT_TRUE(cause == "operation cancelled by Ctrl+C" || cause == "operation cancelled before motion started")
      << cancelled.out();

  const Outcome r = home_.run({"--json", "doctor", "thumb_opposition", "--sn", "ZH2K0032", "-y"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["verdict"], "pass");
  EXPECT_EQ(doc["sn"], "ZH2K0032");
  EXPECT_FALSE(doc.contains("device_changes"));
  ASSERT_EQ(doc["checks"].size(), 4U) << r.out;
  for (const auto& finger : doc["checks"]) {
    ASSERT_EQ(finger["children"].size(), 3U);
    for (const auto& stage : finger["children"]) EXPECT_EQ(stage["status"], "pass") << r.out;
  }
  EXPECT_NE(r.err.find("warning: the thumb-opposition verdict rests on a stand-in model"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace doctor_netns_test
}  // namespace zarn::e2e
