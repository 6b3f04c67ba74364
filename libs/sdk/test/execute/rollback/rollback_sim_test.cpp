// The rollback flow against a simulated ZH2: the whole run with its progress and outcome, the master-only run, and
// each way the hand can leave the outcome unconfirmed or stop the run.

#include <gtest/gtest.h>

#include "execute/rollback/rollback_hand.hpp"
#include "zarn/sdk/execute/rollback_checks.hpp"

namespace zarn::sdk {
namespace {

using sdk::test::kRollbackTarget;
using sdk::test::RollbackHand;
using Level = rt::log::Level;
// Drives run_rollback through RollbackHand and compares its result with the slots the simulated
// firmware ends on, the requests the hand received and the log. A fault is chosen by a switch
// string, applied after the quick defaults and before connecting, while limits are changed in
// h.context.settings before rollback() is called. The run reads the versions, switches the slaves,
// waits for health and joints, restarts the master and reads the versions again. A bitmap of 0
// leaves out the slave phase, so tests of the later steps reach them directly.
constexpr std::string_view kMasterUnknown =
    "MasterStateUnknown: rollback state is unconfirmed; the hand may be partially rolled back. Check the firmware "
    "versions before retrying.";
// For a hand that came back but whose switch could not be shown; the text above is for one that
// did not come back within the limit.
constexpr std::string_view kUnconfirmed = "Rollback outcome unconfirmed. Check the firmware versions before retrying.";

// Byte 0 must differ in its lowest bit alone, as 0x00 to 0x01. The ASSERTs need a void function
// and leave only this helper, so the calling test goes on after a failure here.
void expect_flipped(const std::optional<std::vector<std::uint8_t>>& before,
                    const std::optional<std::vector<std::uint8_t>>& after) {
  ASSERT_TRUE(before && after);
  ASSERT_EQ(before->size(), 11u);
  ASSERT_EQ(after->size(), 11u);
  EXPECT_EQ((*after)[0], (*before)[0] ^ 1);
  // The end iterator is exclusive: begin + 9 stops after byte 8, and bytes 9 and 10 are free to
  // change.
  EXPECT_TRUE(std::equal(before->begin() + 1, before->begin() + 9, after->begin() + 1)) << "bytes 1-8 unchanged";
}

TEST(RollbackFlow, TheOnlineJointsAndThenTheMasterSwitchToTheirOtherSlot) {
  RollbackHand h({});
  ASSERT_TRUE(h.device);
  rt::log::Capture cap;
  auto outcome = h.rollback();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();

  // The 20 set bits of 0x00F7BDEF are bits 0 to 23 without 4, 9, 14 and 19, which agrees with the
  // 20 version records below.
  EXPECT_EQ(outcome->slave_bitmap, 0x00F7BDEFu);
  EXPECT_EQ(outcome->before.firmware_version, "2.8.0");
  EXPECT_EQ(outcome->after.firmware_version, "2.7.0");
  expect_flipped(outcome->before.master_version_detail, outcome->after.master_version_detail);
  const auto records_before = read_slave_version(*outcome->before.slave_version);
  const auto records_after = read_slave_version(*outcome->after.slave_version);
  ASSERT_TRUE(records_before && records_after);
  ASSERT_EQ(records_before->size(), 20u);
  for (std::size_t k = 0; k < records_before->size(); ++k) {
    EXPECT_TRUE(slot_switch_confirmed((*records_before)[k].detail, (*records_after)[k].detail)) << k;
  }
  EXPECT_EQ(h.fw->master().active, 1);
  EXPECT_EQ(h.fw->node(0).active, 1);
  EXPECT_EQ(h.fw->node(4).active, 0) << "the tactile position is not fitted, nor switched";

  // 0, 1, 10, the slave phase's share of 10..70, then the master's steps.
  const auto p = h.percents();
  // Three opening reports, six closing ones and at least one from the slave phase; with fewer, the
  // iterator arithmetic below would overlap.
  ASSERT_GE(p.size(), 10u);
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 3), (std::vector<int>{0, 1, 10}));
  const auto tail = std::vector<int>(p.end() - 6, p.end());
  EXPECT_EQ(tail, (std::vector<int>{75, 80, 85, 90, 98, 100}));
  const std::vector<int> slaves(p.begin() + 3, p.end() - 6);
  ASSERT_FALSE(slaves.empty());
  // Equal neighbours are allowed, so a poll that finds no further joint done may report the same
  // percent again.
  EXPECT_TRUE(std::ranges::is_sorted(slaves));
  EXPECT_EQ(slaves.back(), 70);
  // percents() copies the reports one for one, so the same index finds the message that belongs to
  // a percent.
  for (std::size_t i = 3; i < p.size() - 6; ++i) {
    const auto& r = h.reports[i];
    unsigned done = 0, total = 0;
    ASSERT_EQ(std::sscanf(r.message.c_str(), "Rolling back: %u of %u", &done, &total), 2) << r.message;
    EXPECT_EQ(total, 20u);
    // Each of the 20 joints is worth 3 points: 7 done gives 10 + 420 / 20 = 31, and all 20 give
    // 70.
    EXPECT_EQ(r.percent, 10 + done * 60 / total);
  }
  EXPECT_EQ(h.reports.back().state, 5);
  EXPECT_TRUE(h.reports.back().message.starts_with("Rollback completed in ")) << h.reports.back().message;
  EXPECT_EQ(h.context.phase, UpgradePhase::Done);

  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget,
                           "Rollback slave bitmap: 0x00F7BDEF (online bitmap cropped to 0x01FFFFFF)"));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "Pre-rollback versions: firmware=2.8.0, master_detail=11B, slave_version=261B"));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "=== Slave rollback: bitmap=0x00F7BDEF ==="));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "Slave rollback complete"));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "health_status settled (Ok), proceeding to master SET"));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "Master rollback command accepted; device will reboot"));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "Sboard stable (health=RolledBack)"));
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "Master firmware version changed: 2.8.0 -> 2.7.0"));
  // The bitmap in the slave status gave no cause for a warning during the whole run.
  EXPECT_FALSE(cap.contains(Level::Warn, kRollbackTarget, "slave_rollback_status bitmap"));
  // The restart's link loss is expected, as an upgrade's: none of the link's records stands above INFO.
  for (const auto& r : cap.records()) {
    if (r.target.starts_with("zarn_client::message::actor") || r.target.starts_with("zarn_client::device")) {
      EXPECT_LE(r.level, Level::Info) << r.target << ": " << r.message;
    }
  }

  const auto text = rollback_outcome_text(*outcome);
  EXPECT_NE(text.find("[before]\nfirmware_version = '2.8.0'"), std::string::npos) << text;
  EXPECT_NE(text.find("[after]\nfirmware_version = '2.7.0'"), std::string::npos) << text;
  // 16236015 is 0x00F7BDEF in decimal, as the bitmap is written to TOML as a plain integer.
  EXPECT_NE(text.find("slave_bitmap = 16236015"), std::string::npos) << text;
}

TEST(RollbackFlow, BitmapZeroSwitchesTheMasterAlone) {
  RollbackHand h({});
  ASSERT_TRUE(h.device);
  rt::log::Capture cap;
  // Connecting may have sent requests of its own, and the exact counts below must not include
  // them.
  h.sim->log().clear();
  // Zero is a bitmap that was given, unlike nullopt, which makes the run take the online joints.
  auto outcome = h.rollback(0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(outcome->slave_bitmap, 0u);
  EXPECT_EQ(h.sets_of("slave_rollback_control"), 0u);
  EXPECT_EQ(h.sets_of("master_rollback_control"), 1u);
  EXPECT_EQ(h.gets_of("node_online"), 1u) << "one read: nothing is missing";
  EXPECT_EQ(h.fw->master().active, 1);
  EXPECT_EQ(h.fw->node(0).active, 0);
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget,
                           "slave_bitmap = 0 (master only, D3): skipping the slave rollback phase"));
  // The wait for the joints still runs with no targets: it is met at the first read, and the 20 ms
  // is joints_settle_grace_ms.
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "All rollback-target joints online; 20ms settle grace"));
  EXPECT_FALSE(h.reported("Checking the hand...")) << "the bitmap was given";
  EXPECT_EQ(h.percents().front(), 0);
  // The reports at 1 and 10 are absent along with the slave phase's share, so the second one is
  // already the master's first step.
  EXPECT_EQ(h.percents()[1], 75);
}

TEST(RollbackFlow, ARestartOnTheSameSlotIsUnconfirmed) {
  // The hand restarts and returns, but on its old slot, so a successful reconnect alone must not
  // count as a rollback.
  RollbackHand h({"restart-without-switch"});
  ASSERT_TRUE(h.device);
  auto outcome = h.rollback(0x00000001);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, SdkErrorKind::Internal);
  EXPECT_EQ(outcome.error().text, kUnconfirmed);
  // The slaves are switched before the master restarts, so the failed run leaves the hand with
  // slave and master on different slots.
  EXPECT_EQ(h.fw->node(0).active, 1) << "the slave switched all the same";
}

TEST(RollbackFlow, ARestartThatNeverReturnsLeavesTheMasterStateUnknownAtTheLimit) {
  RollbackHand h({"restart-never-returns"});
  ASSERT_TRUE(h.device);
  // Replaces the 15 seconds of the shared settings, and has to be set before the run starts.
  h.context.settings.master_reconnect_timeout_ms = 800;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = h.rollback(0);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, SdkErrorKind::Internal);
  EXPECT_EQ(outcome.error().text, kMasterUnknown);
  // The 50 is master_restart_delay_ms, which is waited in addition to the 800 ms limit. The clock
  // starts before the run, so the other steps can only lengthen the time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800 + 50));
  EXPECT_EQ(h.reports.back().percent, 85);
  // The context gives up its handle for the restart and gets one again only from a reconnect,
  // which never came.
  EXPECT_FALSE(h.context.device);
}

TEST(RollbackFlow, AFailedSlavePhaseNamesTheFailedNodesOrSaysItCannot) {
  struct Case {
    const char* fault;
    const char* modules;
  };
  // 0x80 is bit 7, reported as B1N3 with its code. In the second case the hand fails without
  // saying which nodes, and the message must not invent any.
  const Case cases[] = {
      {"rollback-failing-nodes=0x80", "B1N3 (code=0x0001)"},
      {"rollback-fails-unreported", "unknown nodes"},
  };
  for (const auto& c : cases) {
    RollbackHand h({c.fault});
    ASSERT_TRUE(h.device);
    // Bits 0 and 7 are asked for but only bit 7 is set to fail, so the first message must leave
    // out the node that worked.
    auto outcome = h.rollback(0x81);
    ASSERT_FALSE(outcome.has_value()) << c.fault;
    EXPECT_EQ(outcome.error().text,
              std::string("Rollback failed; the hand is only partially rolled back. Failed modules: ") + c.modules);
    // A failed slave phase ends the run before the master is told to switch.
    EXPECT_EQ(h.sets_of("master_rollback_control"), 0u) << c.fault;
  }
}

TEST(RollbackFlow, SwitchedNodesThatStayAwayStopTheRunBeforeTheRestart) {
  RollbackHand h({"nodes-stay-offline"});
  ASSERT_TRUE(h.device);
  // Shortens the wait that this run is bound to use up, as the switched nodes do not return.
  h.context.settings.joints_online_timeout_ms = 400;
  rt::log::Capture cap;
  auto outcome = h.rollback(0x03);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, "Rollback stopped: modules did not come back online; the hand was not restarted.");
  EXPECT_EQ(h.sets_of("master_rollback_control"), 0u);
  // 0x03 asks for bits 0 and 1, and both are still missing after their switch.
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "node_online missing bits 0x00000003, waiting..."));
  // The master stays on its first slot, so the hand keeps running the firmware it had.
  EXPECT_EQ(h.fw->master().active, 0);
}

TEST(RollbackFlow, ALimitOfZeroIsReachedBeforeTheFirstTry) {
  struct Case {
    const char* what;
    // A pointer to member lets one loop body set a different limit to zero in each case.
    std::uint64_t UpgradeSettings::*limit;
    std::string error;
    std::function<void(RollbackHand&)> check;  // nothing was tried once the limit was reached
  };
  const Case cases[] = {
      {"health settle", &UpgradeSettings::health_check_timeout_ms, "Rollback timed out before the restart step.",
       [](RollbackHand& h) { EXPECT_EQ(h.gets_of("health_status"), 0u); }},
      {"joints online", &UpgradeSettings::joints_online_timeout_ms,
       "Rollback stopped: modules did not come back online; the hand was not restarted.",
       [](RollbackHand& h) {
         // This count is zero only because the bitmap is given; without one the run reads the
         // online joints before it gets to this wait.
         EXPECT_EQ(h.gets_of("node_online"), 0u);
         EXPECT_EQ(h.sets_of("master_rollback_control"), 0u);
       }},
      {"master reconnect", &UpgradeSettings::master_reconnect_timeout_ms, std::string(kMasterUnknown),
       [](RollbackHand& h) { EXPECT_FALSE(h.context.device) << "no reconnect was tried"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RollbackHand h({});
    ASSERT_TRUE(h.device);
    // Zero is a limit that has already passed, not a request to wait without end.
    h.context.settings.*c.limit = 0;
    // Must come after connecting and before the run, since the checks expect no request at all for
    // some resources.
    h.sim->log().clear();
    const auto outcome = h.rollback(0);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, c.error);
    c.check(h);
  }
}

TEST(RollbackFlow, AnIncompleteSnapshotAfterIsReadThreeTimesAndThenRefused) {
  RollbackHand h({"master-detail-lost-after-restart"});
  ASSERT_TRUE(h.device);
  rt::log::Capture cap;
  auto outcome = h.rollback(0);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text, kUnconfirmed);
  // snapshot_attempts is 3. The detail is lost only after the restart, so the snapshot before it
  // adds no warning to this count.
  EXPECT_EQ(cap.count(Level::Warn, kRollbackTarget, "Failed to read master_version_detail"), 3u);
  // Three attempts have two pauses between them, so the retries are numbered out of 2 and a third
  // must not appear.
  EXPECT_TRUE(cap.contains(Level::Warn, kRollbackTarget, "Post-rollback version snapshot incomplete; retry 1/2 in 20ms"));
  EXPECT_TRUE(cap.contains(Level::Warn, kRollbackTarget, "Post-rollback version snapshot incomplete; retry 2/2 in 20ms"));
  EXPECT_FALSE(cap.contains(Level::Warn, kRollbackTarget, "retry 3/"));
}

TEST(RollbackFlow, HealthCodesBeforeTheRestart) {
  // 6, 7, 0 and 8 keep the wait going; 2 has settled.
  RollbackHand h({"health-before=6,7,0,8,2"});
  ASSERT_TRUE(h.device);
  rt::log::Capture cap;
  auto outcome = h.rollback(0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  for (int code : {6, 7, 0, 8}) {
    EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, fmt::format("health_status = {} (pending), waiting...", code)))
        << code;
  }
  // Settled does not mean healthy: code 2 lets the run go on here, while the same code after the
  // restart fails it.
  EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "health_status settled (NodesOffline), proceeding to master SET"));
}

TEST(RollbackFlow, HealthCodesAfterTheRestart) {
  struct Case {
    const char* script;
    std::optional<std::string> error;  // none: the run succeeds
  };
  // After the restart, 3, 2 and the unlisted 9 end the run. Code 5 leaves the decision to the slot
  // readback, and 6 announces another reboot, after which 1 passes.
  const Case cases[] = {
      {"health-after=5", std::nullopt},
      {"health-after=3", "Health check failed: VersionAnomaly (status=3)"},
      {"health-after=9", "Health check failed: Unknown (status=9)"},
      {"health-after=2", "Health check failed: NodesOffline (status=2)"},
      {"health-after=6,1", std::nullopt},
  };
  for (const auto& c : cases) {
    RollbackHand h({c.script});
    ASSERT_TRUE(h.device);
    rt::log::Capture cap;
    auto outcome = h.rollback(0);
    if (c.error) {
      ASSERT_FALSE(outcome.has_value()) << c.script;
      EXPECT_EQ(outcome.error().text, *c.error);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << c.script << ": " << outcome.error().to_string();
    // The string_view compares the text; == on two const char* would compare addresses.
    if (std::string_view(c.script) == "health-after=5") {
      EXPECT_TRUE(cap.contains(Level::Warn, kRollbackTarget, "health_status = RollbackFailed; deferring to readback verification"));
      EXPECT_TRUE(cap.contains(Level::Warn, kRollbackTarget, "Health check did not complete; requiring complete slot verification"));
      EXPECT_TRUE(h.reported("Rollback complete; verifying the result..."));
      // Success came from the slots alone, so the run must not claim a health check that did not
      // pass.
      EXPECT_FALSE(h.reported("Health check passed"));
    } else {
      EXPECT_TRUE(cap.contains(Level::Info, kRollbackTarget, "Device will reboot again, waiting..."));
      EXPECT_TRUE(h.reported("Device rebooting for health-check..."));
      // The second reboot breaks the link again, so the run has to reconnect twice before it can
      // read code 1.
      EXPECT_EQ(cap.count(Level::Info, "zarn_sdk::execute::executors::upgrade::joint", "Reconnected to rb-hand (AfterReboot)"), 2u)
          << "once after the restart, once after the second";
      EXPECT_TRUE(h.reported("Health check passed"));
    }
  }
}

}  // namespace
}  // namespace zarn::sdk
