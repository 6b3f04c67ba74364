// The firmware side's upgrade, driven over the wire by the raw test host: the image convention, a whole upgrade
// as a transcript, and one row per fault switch.
#include <gtest/gtest.h>

#include <thread>

#include "firmware_host.hpp"

namespace zarn::sim::test {
namespace {

using V = std::array<std::uint8_t, 3>;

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

const std::vector<std::string> kFast = {"erase-ms=150", "write-ms=100", "rebooting-ms=60", "reboot-ms=300"};

// The states a host sees, in order, of a sound upgrade: the erase on the status stream, the transfer and the
// device's work by GET; then the reboot, on the same port, with a new session and the new version.
TEST(FirmwareUpgrade, TranscriptFromEraseToTheNewVersion) {
  FirmwareHost h(DeviceType::Glove, kFast);
  ASSERT_TRUE(h.fw);
  const Bytes image = image_for(DeviceType::Glove, {2, 9, 0}, 4500);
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
}  // namespace zarn::sim::test
