// A ZH2's firmware side over the wire: the bundle target and its node phase, and the rollback of nodes and master.
#include <gtest/gtest.h>

#include <thread>

#include "firmware_host.hpp"

namespace zarn::sim::test {
namespace firmware_hand_test {  // its own names in the unity unit it shares
namespace {

using S = UpgradeStateInner;
using V = std::array<std::uint8_t, 3>;

// Short, but each state a host polls for lasts long enough to be seen on a loaded machine.
const std::vector<std::string> kHandFast = {"erase-ms=60",      "write-ms=60",         "rebooting-ms=300",
                                            "reboot-ms=300",    "slave-step-ms=5",     "node-offline-ms=300",
                                            "health-settle-ms=150"};

// The bitmap goes out low byte first: 0x00F7BDEF becomes EF BD F7 00, between the three leading
// bytes and the `self` byte. That makes eight bytes before the list's own length prefix.
Bytes target(std::uint32_t bitmap, bool self = true) {
  return byte_list_of({2, 0, 0, static_cast<std::uint8_t>(bitmap), static_cast<std::uint8_t>(bitmap >> 8),
                       static_cast<std::uint8_t>(bitmap >> 16), static_cast<std::uint8_t>(bitmap >> 24),
                       static_cast<std::uint8_t>(self)});
}

// A GET's value, decoded as T (a byte list, a u32); none when refused or not a T.
template <class T>
std::optional<T> decoded(FirmwareHost& h, std::string_view path) {
  // A refusal, a silent device and a value of the wrong form all become none, so callers can
  // compare the result directly with the value they expect.
  auto v = h.value(path);
  if (!v) return std::nullopt;
  auto t = core::deserialize_postcard<T>(*v);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<Bytes> bytes_of(FirmwareHost& h, std::string_view path) { return decoded<Bytes>(h, path); }
std::optional<std::uint32_t> u32_of(FirmwareHost& h, std::string_view path) { return decoded<std::uint32_t>(h, path); }

// Erase, transfer and the device's work, up to where it settles (Rebooting, Completed or Failed).
std::optional<UpgradeStatus> upgrade(FirmwareHost& h, const Bytes& image) {
  // The order is fixed: prepare starts the erase, and chunks are sent once the device has left
  // Erasing for Ready.
  EXPECT_EQ(h.prepare(static_cast<std::uint32_t>(image.size())), 0);
  EXPECT_EQ(h.wait_status([](const UpgradeStatus& s) { return s.state != S::Erasing; })->state, S::Ready);
  EXPECT_EQ(h.send_chunks(image), std::nullopt);
  // If the time runs out, the last status seen is returned, so callers still check which state it
  // is.
  return h.wait_status([](const UpgradeStatus& s) {
    return s.state == S::Rebooting || s.state == S::Completed || s.state == S::Failed;
  });
}

// Waits for the power to go and come back; the new session's.
bool rebooted(FirmwareHost& h) {
  // The old session has to stop answering before reconnecting, or the host could be talking to a
  // device that has not gone down yet. After 2 s without a loss of power it goes on to reconnect
  // anyway.
  for (const auto end = std::chrono::steady_clock::now() + 2s; h.status() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(5ms);
  }
  return h.reconnect();
}

// One target SET on a fresh device: the switches and setup it starts with, the bytes sent and what
// must come back.
struct TargetRow {
  std::string name{};
  std::vector<std::string> switches{};
  bool full_hand = false;
  Bytes value{};
  std::optional<std::string> reply{};  // none: the SET is refused
  std::optional<std::uint16_t> code{};  // the status's error code afterwards
};

// A target can be turned down in two ways. The SET may succeed with the body `nok`, or the SET
// itself may be refused and give no body. The error code in the upgrade status is checked apart
// from both, since a SET refused for its length leaves no code while one refused by switch leaves
// 13.
TEST(FirmwareBundle, TargetRepliesAndRefusals) {
  // 0x00F7BDEF has bits 4, 9, 14 and 19 clear and stops at bit 23, so it selects 20 of the 25
  // nodes: the joints without the fingertip modules. 0xFFFFFFFF is taken as the whole hand
  // although it has bits past 24, while bit 25 alone is refused with 8.
  const std::vector<TargetRow> rows = {
      {"the joints", {}, false, target(0x00F7BDEF), "ok", {}},
      {"no nodes", {}, false, target(0), "ok", {}},
      {"all nodes without full_hand_upgrade", {}, false, target(0xFFFFFFFF), "nok", 8},
      {"all nodes with full_hand_upgrade", {}, true, target(0xFFFFFFFF), "ok", {}},
      {"a joint offline under full_hand_upgrade", {"nodes-offline=0x2"}, true, target(0xFFFFFFFF), "nok", 14},
      {"a selected node offline", {"nodes-offline=0x80"}, false, target(0x80), "nok", 18},
      {"a node bit past 24", {}, false, target(1u << 25), "nok", 8},
      {"refused by the device", {"refuse-target"}, false, target(0x00F7BDEF), "nok", 13},
      {"the SET refused", {"refuse-target-set"}, false, target(0x00F7BDEF), {}, 13},
      {"seven bytes", {}, false, byte_list_of({2, 0, 0, 0, 0, 0, 0}), {}, {}},
  };
  for (const TargetRow& row : rows) {
    SCOPED_TRACE(row.name);
    FirmwareSetup setup;
    setup.full_hand_upgrade = row.full_hand;
    FirmwareHost h(DeviceType::Zh2, row.switches, setup);
    ASSERT_TRUE(h.fw);
    // The resource exists only when the setup asks for it, so a host can tell from its presence
    // whether the whole hand may be selected.
    EXPECT_EQ(h.s.sim->model().resource("full_hand_upgrade").has_value(), row.full_hand);
    auto reply = h.set_body("bundle_upgrade_control", row.value);
    ASSERT_EQ(reply.has_value(), row.reply.has_value());
    if (reply) {
      EXPECT_EQ(std::string(reply->begin(), reply->end()), *row.reply);
    }
    EXPECT_EQ(h.status()->error_code, row.code);
  }
}

TEST(FirmwareBundle, SelectedNodesTakeTheVersionInTheirOwnSlots) {
  FirmwareHost h(DeviceType::Zh2, kHandFast);
  ASSERT_TRUE(h.fw);
  ASSERT_EQ(h.set_body("bundle_upgrade_control", target(0x00F7BDEF)), (Bytes{'o', 'k'}));
  auto st = upgrade(h, image_for(DeviceType::Zh2, {2, 9, 0}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, S::Rebooting);
  ASSERT_TRUE(rebooted(h));
  EXPECT_EQ(h.firmware_version(), "2.9.0");
  EXPECT_EQ(h.fw->master().active, 1);
  // The first selected bit, one in the second group and the last. The device starts on slot 0, so
  // the new version lands in slot 1 and that slot becomes active.
  for (std::size_t bit : {0, 7, 23}) {
    EXPECT_EQ(h.fw->node(bit).active, 1) << bit;
    EXPECT_EQ(h.fw->node(bit).versions[1], (V{2, 9, 0})) << bit;
  }
  EXPECT_EQ(h.fw->node(4).active, 0);  // a fingertip module, not selected
  auto errors = bytes_of(h, "slave_upgrade_error");
  ASSERT_TRUE(errors);
  EXPECT_EQ(Bytes(errors->begin(), errors->begin() + 4), (Bytes{3, 20, 20, 0}));  // the last node phase: all done

  // The same bundle again: every target has it already, so it completes without a reboot.
  ASSERT_EQ(h.set_body("bundle_upgrade_control", target(0x00F7BDEF)), (Bytes{'o', 'k'}));
  st = upgrade(h, image_for(DeviceType::Zh2, {2, 9, 0}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, S::Completed);
  // Still answered on the old session, with no reconnect, which shows that the device did not
  // restart.
  EXPECT_TRUE(h.status());
  EXPECT_TRUE(h.s.sim->powered());
}

// Bit 7 is the third node of the second group, B1N3. Its failure must hold back the whole bundle:
// the master and node 0, which was not set to fail, also stay on slot 0.
TEST(FirmwareBundle, AFailingNodeFailsWithItsRecordAndSwitchesNothing) {
  std::vector<std::string> switches = kHandFast;
  switches.push_back("failing-nodes=0x80");
  FirmwareHost h(DeviceType::Zh2, switches);
  ASSERT_TRUE(h.fw);
  ASSERT_EQ(h.set_body("bundle_upgrade_control", target(0x00F7BDEF)), (Bytes{'o', 'k'}));
  auto st = upgrade(h, image_for(DeviceType::Zh2, {2, 9, 0}));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, S::Failed);
  EXPECT_EQ(st->error_code, 12);
  auto errors = bytes_of(h, "slave_upgrade_error");
  ASSERT_TRUE(errors);
  ASSERT_GE(errors->size(), 4u);
  EXPECT_EQ((*errors)[0], 4);  // failed
  bool found = false;
  // Four header bytes come first, then records of six: the first at 4, the next at 10. The bound
  // skips a record that is cut short.
  for (std::size_t at = 4; at + 6 <= errors->size(); at += 6) {
    // The third byte of a record is its state, and 0xF0 is the failed one. The fifth byte repeats
    // the code 12 of the upgrade status.
    if ((*errors)[at + 2] != 0xF0) continue;
    found = true;
    EXPECT_EQ(Bytes(errors->begin() + at, errors->begin() + at + 6), (Bytes{1, 3, 0xF0, 0, 12, 0}));  // B1N3
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(h.firmware_version(), "2.8.0");
  EXPECT_EQ(h.fw->master().active, 0);
  EXPECT_EQ(h.fw->node(0).active, 0);
}

// ---- Rollback ----

std::optional<Bytes> wait_slave_phase(FirmwareHost& h, std::uint32_t& missed_online) {
  // Polls until the first byte of the status is 3 (done) or 4 (failed), and gives none after 5 s.
  // Joints absent from `node_online` are gathered on the way: a reading of 0x00F7BDEE adds bit 0.
  // Bits are only ever added to `missed_online`, so the caller starts it at 0.
  for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (auto online = u32_of(h, "node_online")) missed_online |= 0x00F7BDEF & ~*online;
    auto st = bytes_of(h, "slave_upgrade_status");
    if (st && st->size() >= 4 && ((*st)[0] == 3 || (*st)[0] == 4)) {
      // The nodes switched last are still away.
      if (auto online = u32_of(h, "node_online")) missed_online |= 0x00F7BDEF & ~*online;
      return st;
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// What the device reports about its slots and version, taken before and after a rollback to
// compare the two.
struct Snapshot {
  Bytes master;
  Bytes slaves;
  std::string version;
};

// A value that cannot be read becomes empty, so a size or version check reports it.
Snapshot snapshot(FirmwareHost& h) {
  return {bytes_of(h, "master_version_detail").value_or(Bytes{}), bytes_of(h, "slave_version").value_or(Bytes{}),
          h.firmware_version().value_or("")};
}

// The active slot flipped, bytes 1-8 the same, the new slot's per-slot byte 3.
void expect_switched(const Bytes& before, const Bytes& after) {
  // The size checks come first because the lines below index up to byte 10. With slot 0 active
  // before, byte 0 must become 1 and byte 10 must be 3. A failed ASSERT leaves this helper only,
  // and the calling test goes on.
  ASSERT_EQ(before.size(), 11u);
  ASSERT_EQ(after.size(), 11u);
  EXPECT_EQ(after[0], before[0] ^ 1);
  EXPECT_EQ(Bytes(after.begin() + 1, after.begin() + 9), Bytes(before.begin() + 1, before.begin() + 9));
  EXPECT_EQ(after[9 + after[0]], 3);
}

TEST(FirmwareRollback, TranscriptSlavesThenMasterWithTheSlotsFlipped) {
  FirmwareHost h(DeviceType::Zh2, kHandFast);
  ASSERT_TRUE(h.fw);
  const Snapshot before = snapshot(h);
  // A count byte, then 13 bytes for each node: two that identify it and the 11 of its slot detail,
  // 261 in all.
  ASSERT_EQ(before.slaves.size(), 1 + 13 * 20u);  // the 20 joints
  EXPECT_EQ(before.slaves[0], 20);
  EXPECT_EQ(bytes_of(h, "health_status"), (Bytes{1}));

  // The byte 1, then the same joint bitmap as in a bundle target, low byte first.
  ASSERT_EQ(h.set("slave_rollback_control", byte_list_of({1, 0xEF, 0xBD, 0xF7, 0x00})), 0);
  std::uint32_t missed = 0;
  auto phase = wait_slave_phase(h, missed);
  ASSERT_TRUE(phase);
  // The header reads done, 20 selected, 20 succeeded, 0 failed; a record of six bytes for each
  // node follows, 124 bytes in all.
  EXPECT_EQ(Bytes(phase->begin(), phase->begin() + 4), (Bytes{3, 20, 20, 0}));
  EXPECT_EQ(phase->size(), 4 + 6 * 20u);
  EXPECT_NE(missed, 0u) << "switched nodes leave node_online for a while";
  EXPECT_EQ(u32_of(h, "slave_rollback_status"), 0x00F7BDEFu);
  // The joints have to be back before the master restarts, so that their absence is seen to end by
  // itself and not through the restart.
  EXPECT_TRUE(holds_within([&] { return u32_of(h, "node_online") == 0x00F7BDEFu; }));

  ASSERT_EQ(h.set("master_rollback_control", byte_list_of({1})), 0);
  ASSERT_TRUE(rebooted(h));
  // The start-up check settles: pending first, then rolled back.
  std::vector<std::uint8_t> health;
  // Keeps a code only when it differs from the last one, so repeated polls of one state add one
  // entry. Reads without an answer are passed over. A short state can fall between two polls, so
  // only the final code is checked.
  for (const auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    auto code = bytes_of(h, "health_status");
    if (code && (health.empty() || health.back() != (*code)[0])) health.push_back((*code)[0]);
    if (!health.empty() && health.back() == 4) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(health.back(), 4);

  const Snapshot after = snapshot(h);
  expect_switched(before.master, after.master);
  EXPECT_EQ(before.version, "2.8.0");
  // 2.7.0 is what the other slot held: a rollback sends no image and only changes which slot is
  // active.
  EXPECT_EQ(after.version, "2.7.0");
  ASSERT_EQ(after.slaves.size(), before.slaves.size());
  for (std::size_t k = 0; k < 20; ++k) {
    // Entry k starts at 1 + 13k: the first at 1, the second at 14, the last at 248, which ends
    // with the final byte 260.
    const auto at = 1 + 13 * k;
    // The identifying bytes must match first, or the slot details of two different nodes would be
    // compared.
    EXPECT_EQ(Bytes(after.slaves.begin() + at, after.slaves.begin() + at + 2),
              Bytes(before.slaves.begin() + at, before.slaves.begin() + at + 2));
    expect_switched(Bytes(before.slaves.begin() + at + 2, before.slaves.begin() + at + 13),
                    Bytes(after.slaves.begin() + at + 2, after.slaves.begin() + at + 13));
  }
}

// The command is accepted and the device does restart, so only the unchanged slot detail and
// version tell this from a real rollback.
TEST(FirmwareRollback, ARestartWithoutSwitchLeavesTheSlots) {
  std::vector<std::string> switches = kHandFast;
  switches.push_back("restart-without-switch");
  FirmwareHost h(DeviceType::Zh2, switches);
  ASSERT_TRUE(h.fw);
  const Snapshot before = snapshot(h);
  ASSERT_EQ(h.set("master_rollback_control", byte_list_of({1})), 0);
  ASSERT_TRUE(rebooted(h));
  const Snapshot after = snapshot(h);
  EXPECT_EQ(after.master, before.master);
  EXPECT_EQ(after.version, before.version);
}

// One of two nodes fails its rollback, the switched one never comes back, and the health codes
// follow a script on each side of the restart.
TEST(FirmwareRollback, SlaveFaultsAndHealthScripts) {
  std::vector<std::string> switches = kHandFast;
  for (const char* s : {"rollback-failing-nodes=0x80", "nodes-stay-offline", "health-before=0,6,2", "health-after=7,4"}) {
    switches.push_back(s);
  }
  FirmwareHost h(DeviceType::Zh2, switches);
  ASSERT_TRUE(h.fw);
  ASSERT_EQ(h.set("slave_rollback_control", byte_list_of({1, 0x81, 0, 0, 0})), 0);  // B0N1 and B1N3
  std::uint32_t missed = 0;
  auto phase = wait_slave_phase(h, missed);
  ASSERT_TRUE(phase);
  // Header: failed, 2 selected, 1 succeeded, 1 failed. Then B0N1 with state 2, done, and B1N3 with
  // 0xF0 and code 1.
  EXPECT_EQ(*phase, (Bytes{4, 2, 1, 1, 0, 1, 2, 0, 0, 0, 1, 3, 0xF0, 0, 1, 0}));
  std::this_thread::sleep_for(300ms);  // past node-offline-ms: the switched node stays away all the same
  // Only bit 0 is missing. B1N3 failed, so it did not switch and is still online.
  EXPECT_EQ(u32_of(h, "node_online"), 0x00F7BDEFu & ~1u);
  std::vector<std::uint8_t> codes;
  // Each read takes the next code of `health-before=0,6,2`, and the last one repeats, so the
  // fourth read gives 2 again. 0xFF stands for a read that failed and matches no scripted code.
  for (int i = 0; i < 4; ++i) codes.push_back(bytes_of(h, "health_status").value_or(Bytes{0xFF})[0]);
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{0, 6, 2, 2}));
  ASSERT_EQ(h.set("master_rollback_control", byte_list_of({1})), 0);
  ASSERT_TRUE(rebooted(h));
  // The restart moves the device to the `health-after` script, and this read uses up its first
  // code.
  EXPECT_EQ(bytes_of(h, "health_status"), (Bytes{7}));
  // 7 restarts the hand once more; the script goes on where it was.
  EXPECT_TRUE(holds_within([&] { return !h.s.sim->powered(); }));
  ASSERT_TRUE(h.reconnect());
  // Had the second restart begun the script again, the first code here would be 7 and not 4.
  codes.clear();
  for (int i = 0; i < 2; ++i) codes.push_back(bytes_of(h, "health_status").value_or(Bytes{0xFF})[0]);
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{4, 4}));
}

TEST(FirmwareRollback, AnUnreportedSlaveFailureAndAMasterDetailLostAfterTheRestart) {
  std::vector<std::string> switches = kHandFast;
  switches.push_back("rollback-fails-unreported");
  switches.push_back("master-detail-lost-after-restart");
  FirmwareHost h(DeviceType::Zh2, switches);
  ASSERT_TRUE(h.fw);
  ASSERT_EQ(h.set("slave_rollback_control", byte_list_of({1, 0x01, 0, 0, 0})), 0);
  std::uint32_t missed = 0;
  auto phase = wait_slave_phase(h, missed);
  ASSERT_TRUE(phase);
  // The header's first byte says failed while its counts say 1 of 1 succeeded, so a host that
  // looks only at counts or records would miss the failure.
  EXPECT_EQ(*phase, (Bytes{4, 1, 1, 0, 0, 1, 2, 0, 0, 0})) << "failed, yet the one record says done";
  EXPECT_TRUE(bytes_of(h, "master_version_detail").has_value()) << "answered until the restart";
  ASSERT_EQ(h.set("master_rollback_control", byte_list_of({1})), 0);
  ASSERT_TRUE(rebooted(h));
  EXPECT_FALSE(bytes_of(h, "master_version_detail").has_value());
  // Another resource still answers on the new session, so the missing master detail is not a lost
  // connection.
  EXPECT_TRUE(bytes_of(h, "slave_version").has_value());
}

TEST(FirmwareRollback, ARestartThatNeverReturns) {
  std::vector<std::string> switches = kHandFast;
  switches.push_back("restart-never-returns");
  FirmwareHost h(DeviceType::Zh2, switches);
  ASSERT_TRUE(h.fw);
  ASSERT_EQ(h.set("master_rollback_control", byte_list_of({1})), 0);
  EXPECT_TRUE(holds_within([&] { return !h.s.sim->powered(); }));
  // Power is already seen to be off here, and a second is well past `reboot-ms=300`, so a device
  // that was coming back would have been found.
  EXPECT_FALSE(h.reconnect(1s));
}

}  // namespace
}  // namespace firmware_hand_test
}  // namespace zarn::sim::test
