// The firmware side's upgrade, driven over the wire by the raw test host: the image convention, a whole upgrade
// as a transcript, and one row per fault switch.
#include <gtest/gtest.h>

#include <thread>

#include "firmware_host.hpp"

namespace zarn::sim::test {
namespace firmware_upgrade_test {  // its own names in the unity unit it shares
namespace {

using V = std::array<std::uint8_t, 3>;

std::string version_text(const V& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

TEST(FirmwareImage, VerifiesAsTheDeviceDoes) {
  const Bytes image = image_for(DeviceType::Zh2, {2, 9, 0}, 2801);
  ASSERT_EQ(image.size(), 2801u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 8), (Bytes{'N', 'R', 'A', 'Z', 2, 2, 9, 0}));
  auto ok = verify_firmware_image(image, DeviceType::Zh2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, (V{2, 9, 0}));
  EXPECT_EQ(verify_firmware_image(image, DeviceType::Glove).error(), 13);  // another product's image
  Bytes flipped = image;
  flipped[100] ^= 0xFF;
  EXPECT_EQ(verify_firmware_image(flipped, DeviceType::Zh2).error(), 2);
  Bytes magic = image;
  magic[0] = 'X';
  EXPECT_EQ(verify_firmware_image(magic, DeviceType::Zh2).error(), 2);
  EXPECT_EQ(verify_firmware_image(Bytes(image.begin(), image.begin() + 39), DeviceType::Zh2).error(), 2);
  EXPECT_TRUE(verify_firmware_image(image_for(DeviceType::Glove, {1, 0, 0}, kImageOverhead), DeviceType::Glove));
  EXPECT_FALSE(make_firmware_image(DeviceType::Glove, {1, 0, 0}, kImageOverhead - 1));
  EXPECT_NE(image_for(DeviceType::Zh2, {2, 9, 1}, 2801), image);
}

// Short, but each state a host polls for lasts long enough to be seen on a loaded machine.
const std::vector<std::string> kFast = {"erase-ms=150", "write-ms=200", "rebooting-ms=300", "reboot-ms=300"};

// The states a host sees, in order, of a sound upgrade: the erase on the status stream, the transfer and the
// device's work by GET; then the reboot, on the same port, with a new session and the new version.
TEST(FirmwareUpgrade, TranscriptFromEraseToTheNewVersion) {
  FirmwareHost h(DeviceType::Glove, kFast);
  ASSERT_TRUE(h.fw);
  const Bytes image = image_for(DeviceType::Glove, {2, 9, 0}, 4500);
  auto capability = h.value("upgrade_capability");
  ASSERT_TRUE(capability);
  EXPECT_EQ(core::deserialize_postcard<core::schemas::UpgradeCapability>(*capability),
            (core::schemas::UpgradeCapability{1, 3}));
  std::vector<UpgradeStateInner> states;
  auto saw = [&](const UpgradeStatus& st) {
    if (states.empty() || states.back() != st.state) states.push_back(st.state);
  };
  const auto stream = h.s.subscribe("upgrade_status");
  ASSERT_TRUE(stream);
  ASSERT_EQ(h.prepare(static_cast<std::uint32_t>(image.size())), 0);
  Reassembler joiner;
  std::vector<std::uint8_t> erase_progress;
  for (bool ready = false; !ready;) {
    auto frame = h.s.host->next_stream(2s);
    ASSERT_TRUE(frame) << "the status stream went quiet";
    auto message = joiner.push(*frame);
    if (!message) continue;
    auto st = core::deserialize_postcard<UpgradeStatus>(message->data);
    ASSERT_TRUE(st);
    saw(*st);
    if (st->state == UpgradeStateInner::Erasing) erase_progress.push_back(st->progress);
    ready = st->state == UpgradeStateInner::Ready;
  }
  EXPECT_GE(erase_progress.size(), 2u);
  EXPECT_TRUE(std::ranges::is_sorted(erase_progress));
  ASSERT_TRUE(h.s.cancel(*stream));
  h.s.host->clear_backlog();

  for (std::size_t at = 0; at < image.size(); at += 1000) {
    const std::size_t len = std::min<std::size_t>(1000, image.size() - at);
    core::schemas::UpgradeDataRequest req{at == 0 ? std::uint32_t(image.size()) : 0u, std::uint32_t(at),
                                          Bytes(image.begin() + at, image.begin() + at + len), at + len == image.size()};
    ASSERT_EQ(h.set("upgrade_data", postcard(req)), 0);
    if (req.is_last) break;
    auto st = h.status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->progress, (at + len) * 100 / image.size());
    saw(*st);
  }
  const std::uint32_t old_session = h.s.sid;
  // Upgrading, then Rebooting, then no answer while it is off.
  for (;;) {
    auto st = h.status();
    if (!st) break;
    saw(*st);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(h.reconnect());
  EXPECT_NE(h.s.sid, old_session);
  auto st = h.status();
  ASSERT_TRUE(st);
  saw(*st);
  EXPECT_EQ(states, (std::vector{UpgradeStateInner::Idle, UpgradeStateInner::Erasing, UpgradeStateInner::Ready,
                                 UpgradeStateInner::Receiving, UpgradeStateInner::Upgrading,
                                 UpgradeStateInner::Rebooting, UpgradeStateInner::Idle}));
  auto found = h.discover();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->firmware, (V{2, 9, 0}));
  EXPECT_EQ(h.firmware_version(), "2.9.0");
  EXPECT_EQ(h.fw->master().active, 1);
  EXPECT_EQ(h.fw->master().versions[1], (V{2, 9, 0}));
}

}  // namespace
}  // namespace firmware_upgrade_test
}  // namespace zarn::sim::test

namespace zarn::sim::test {
namespace firmware_upgrade_test {  // its own names in the unity unit it shares
namespace {

// What a host saw of one upgrade that it drove as far as the device let it.
struct Outcome {
  std::optional<UpgradeStatus> seen;  // where it settled; none: the device stopped answering
  bool back = false;                  // the device went away and came back
  std::optional<UpgradeStatus> after;  // the status once it was back
  std::string version;                // what the device reports at the end
  std::uint8_t active = 0;
};

// The host's side, as an upgrade executor does it: prepare and wait for Ready (reconnecting when the session
// drops), the chunks with up to three attempts each, then the status until it settles.
Outcome drive(FirmwareHost& h, const Bytes& image, std::uint32_t prepare_size, std::optional<std::size_t> skip) {
  Outcome out;
  // A device has stopped answering when two reads in a row go unanswered.
  auto status = [&] {
    auto st = h.status();
    return st ? st : h.status();
  };
  auto finish = [&](std::optional<UpgradeStatus> seen) {
    out.seen = seen;
    if (!seen || seen->state == UpgradeStateInner::Rebooting) {
      // Rebooting: it answers until the power goes.
      for (const auto end = std::chrono::steady_clock::now() + 2s; status() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
      }
      out.back = h.reconnect(2s);
      if (out.back) out.after = h.status();
    }
    out.version = version_text(h.s.sim->model().identity().firmware);
    if (out.back) {
      EXPECT_EQ(h.firmware_version(), out.version);
    }
    out.active = h.fw->master().active;
    return out;
  };
  EXPECT_EQ(h.prepare(prepare_size), 0);
  std::optional<UpgradeStatus> st;
  for (const auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
    st = status();
    if (!st) {
      h.reconnect(2s);  // the session was dropped under the erase
      continue;
    }
    if (st->state != UpgradeStateInner::Erasing) break;
  }
  if (!st || st->state != UpgradeStateInner::Ready) return finish(st);
  for (std::size_t i = 0, at = 0; at < image.size(); ++i, at += 1000) {
    if (skip == i) continue;
    const std::size_t len = std::min<std::size_t>(1000, image.size() - at);
    core::schemas::UpgradeDataRequest req{at == 0 ? std::uint32_t(image.size()) : 0u, std::uint32_t(at),
                                          Bytes(image.begin() + at, image.begin() + at + len), at + len == image.size()};
    std::optional<std::uint16_t> reply;
    for (int attempt = 0; attempt < 3 && !reply; ++attempt) reply = h.set("upgrade_data", postcard(req));
    if (!reply) return finish(std::nullopt);
    if (*reply != 0) return finish(status());
  }
  for (const auto end = std::chrono::steady_clock::now() + 1500ms;;) {
    auto now = status();
    if (!now) return finish(std::nullopt);
    st = now;
    const auto s = st->state;
    if (s == UpgradeStateInner::Failed || s == UpgradeStateInner::Completed || s == UpgradeStateInner::Idle ||
        s == UpgradeStateInner::Rebooting || std::chrono::steady_clock::now() >= end) {
      return finish(st);
    }
    std::this_thread::sleep_for(5ms);
  }
}

struct Row {
  std::string name{};
  std::vector<std::string> switches{};
  std::optional<UpgradeStateInner> seen{};  // none: no answer
  std::optional<std::uint16_t> code{};
  bool back = false;
  std::optional<UpgradeStateInner> after{};
  bool upgraded = false;  // the new version runs from the other slot
  DeviceType product = DeviceType::Glove;
  std::int64_t prepare_delta = 0;
  std::optional<std::size_t> skip{};
};

// One row per switch (and per refusal the image and the chunks can earn): what the host saw, whether the device
// came back, and which slot and version it runs then. Only the lost reply, a session dropped under the erase and
// another hardware version still end in the new firmware.
TEST(FirmwareUpgrade, EveryFaultLeavesTheSlotAndVersionItShould) {
  using S = UpgradeStateInner;
  const std::vector<Row> rows = {
      {"sound", {}, S::Rebooting, {}, true, S::Idle, true},
      {"lose-block", {"lose-block=1"}, S::Failed, 2},
      {"corrupt-block", {"corrupt-block=2"}, S::Failed, 2},
      {"drop-block-reply", {"drop-block-reply=1"}, S::Rebooting, {}, true, S::Idle, true},
      {"power-loss-at", {"power-loss-at=2500"}, {}, {}, true, S::Idle},
      {"power-loss-writing", {"power-loss-writing", "write-ms=400"}, {}, {}, true, S::Idle},
      {"bad-image", {"bad-image"}, S::Failed, 2},
      {"reboot-never-returns", {"reboot-never-returns"}, S::Rebooting, {}, false},
      {"erase-drops-session", {"erase-drops-session", "erase-drop-ms=200"}, S::Rebooting, {}, true, S::Idle, true},
      {"erase-fails", {"erase-fails"}, S::Failed, 9},
      {"erase-never-ready", {"erase-never-ready"}, S::Erasing},
      {"idle-after-last", {"idle-after-last"}, S::Idle},
      {"silent-after-last", {"silent-after-last"}, {}, {}, true, S::Idle},
      {"stuck-upgrading", {"stuck-upgrading"}, S::Upgrading},
      {"completed-without-reboot", {"completed-without-reboot"}, S::Completed},
      {"hardware-after-reboot", {"hardware-after-reboot=1.4.0"}, S::Rebooting, {}, true, S::Idle, true},
      {"another product's image", {}, S::Failed, 13, false, {}, false, DeviceType::Zh1},
      {"more than prepared", {}, S::Failed, 3, false, {}, false, DeviceType::Glove, -600},
      {"a gap", {}, S::Failed, 4, false, {}, false, DeviceType::Glove, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> switches = kFast;
    switches.insert(switches.end(), row.switches.begin(), row.switches.end());
    FirmwareHost h(DeviceType::Glove, switches);
    ASSERT_TRUE(h.fw);
    const Bytes image = image_for(row.product, {2, 9, 0}, 4500);
    const Outcome o = drive(h, image, static_cast<std::uint32_t>(4500 + row.prepare_delta), row.skip);
    ASSERT_EQ(o.seen.has_value(), row.seen.has_value()) << "seen " << (o.seen ? int(o.seen->state) : -1);
    if (row.seen) {
      EXPECT_EQ(o.seen->state, *row.seen);
      EXPECT_EQ(o.seen->error_code, row.code);
    }
    EXPECT_EQ(o.back, row.back);
    if (row.after) {
      ASSERT_TRUE(o.after);
      EXPECT_EQ(o.after->state, *row.after);
    }
    EXPECT_EQ(o.version, row.upgraded ? "2.9.0" : "2.8.0");
    EXPECT_EQ(o.active, row.upgraded ? 1 : 0);
  }
}

TEST(FirmwareUpgrade, AnotherHardwareVersionAfterTheReboot) {
  std::vector<std::string> switches = kFast;
  switches.push_back("hardware-after-reboot=1.4.0");
  FirmwareHost h(DeviceType::Glove, switches);
  ASSERT_TRUE(h.fw);
  const Outcome o = drive(h, image_for(DeviceType::Glove, {2, 9, 0}, 4500), 4500, std::nullopt);
  ASSERT_TRUE(o.back);
  EXPECT_EQ(h.value("hw_version"), (Bytes{1, 4, 0}));
}

}  // namespace
}  // namespace firmware_upgrade_test
}  // namespace zarn::sim::test
