// Fingertip metadata and data frames from the simulated ZH2's fingertip sensors, through the SDK device handle:
// the chunked read, decoders for all five fingers, frames that decode with them, and the device's misbehaviour.
#include <gtest/gtest.h>

#include "viz/tactile/fingertip_decoder.hpp"
#include "viz/tactile/fingertip_info.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sim/fingertip_sensors.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;

// Keeps the connected device together with a handle to its simulated sensors, through which the
// tests compare metadata and switch faults on.
struct Hand {
  std::unique_ptr<sim::test::SimDevice> d;
  std::shared_ptr<sim::FingertipSensors> sensors;
};

Hand hand_with_fingertips() {
  Hand h;
  // The setup callback fits the sensors to the device model and hands them out through `h`.
  // ASSERT_TRUE is allowed in it because the lambda returns nothing.
  h.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [&h](sim::DeviceModel& m) {
    auto s = sim::fit_fingertip_sensors(m);
    ASSERT_TRUE(s.has_value()) << s.error();
    h.sensors = *s;
  }});
  return h;
}

// The next frame of a finger's data topic (none within the time limit).
std::optional<FingertipSensorData> next_frame(sdk::Subscription<FingertipSensorData>& sub) {
  std::optional<FingertipSensorData> out;
  // try_recv may have nothing yet, so it is polled. A frame that was already queued counts as the
  // next one, even if it is older than the caller's last change.
  sim::test::eventually([&] {
    auto f = sub.try_recv();
    if (f) out = std::move(*f);
    return out.has_value();
  });
  return out;
}

TEST(VizFingertipSim, FiveFingersReadBuildAndDecode) {
  auto h = hand_with_fingertips();
  ASSERT_TRUE(h.d && h.d->device);
  const sdk::Device& device = *h.d->device;
  EXPECT_TRUE(probe_tactile_resources(device));
  for (std::size_t finger = 0; finger < 5; ++finger) {
    SCOPED_TRACE(kFingertipNames[finger]);
    auto info = fetch_fingertip_info(device, finger);
    ASSERT_TRUE(info.has_value()) << info.error().alternate();
    // Compares the metadata put together from chunks with the simulator's own copy, so a lost or
    // misplaced chunk shows up here.
    EXPECT_EQ(*info, h.sensors->info(finger));
    auto decoder = build_fingertip_decoder(*info, finger);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().alternate();
    // The thumb has 54 points and the other fingers 72, so a decoder with a fixed count would
    // fail.
    EXPECT_EQ(decoder->point_count, finger == 0 ? 54u : 72u);
    // The index finger reports normalized forces and the others newtons, so the loop covers both
    // units.
    EXPECT_EQ(decoder->point_unit, finger == 1 ? ForceUnit::Normalized : ForceUnit::Newton);
    EXPECT_TRUE(decoder->temperature.has_value());

    auto sub = sdk::device_subscribe_typed<FingertipSensorData>(device, "fingertip/" + std::string(kFingertipNames[finger]) + "/data");
    ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
    const auto frame = next_frame(*sub);
    ASSERT_TRUE(frame.has_value());
    const auto reading = decode_fingertip_frame(*decoder, *frame);
    ASSERT_TRUE(reading.has_value()) << reading.error().alternate();
    EXPECT_EQ(reading->point_forces.size(), decoder->point_count);
    EXPECT_GT(*reading->temperature, 30.0f);
    EXPECT_GE(reading->aggregate_force[2], 0.0f);
  }
}

TEST(VizFingertipSim, MisbehavingMetadataReads) {
  auto h = hand_with_fingertips();
  ASSERT_TRUE(h.d && h.d->device);
  const sdk::Device& device = *h.d->device;
  // The length is worked out from the serialized metadata, so the expected message stays right
  // when the simulator's content changes.
  const std::size_t length = [&] {
    std::vector<std::uint8_t> bytes;
    core::serialize_postcard(h.sensors->info(2), bytes);
    return bytes.size();
  }();

  ASSERT_EQ(h.sensors->apply("wrong-echo=2"), "ok");
  // The first chunk is accepted and the second, asked for at offset kChunkSize, comes back marked
  // with offset 0. The reader has to refuse it, or it would put bytes in the wrong place.
  EXPECT_EQ(fetch_fingertip_info(device, 2).error().message(),
            "fingertip info chunk echo mismatch: got 2/0; expected 2/" + std::to_string(sim::FingertipSensors::kChunkSize));
  // Each switch is turned off again, so that the next read meets one fault and not two.
  ASSERT_EQ(h.sensors->apply("wrong-echo=off"), "ok");

  ASSERT_EQ(h.sensors->apply("total-off-by-one=on"), "ok");
  // The device announces one byte more than it sends, and the reader compares the two instead of
  // passing on a short result.
  EXPECT_EQ(fetch_fingertip_info(device, 2).error().message(),
            "fingertip info length mismatch: got " + std::to_string(length) + "; expected " + std::to_string(length + 1));
  ASSERT_EQ(h.sensors->apply("total-off-by-one=off"), "ok");

  ASSERT_EQ(h.sensors->apply("placement=off"), "ok");
  auto bare = fetch_fingertip_info(device, 2);
  // Metadata without placement is still a good read. It is the decoder that refuses it and names
  // all four missing keys.
  ASSERT_TRUE(bare.has_value()) << bare.error().alternate();
  EXPECT_EQ(build_fingertip_decoder(*bare, 2).error().message(),
            "fingertip placement is unavailable; update the hand firmware (missing positions, point_rpy, base_xyz, base_rpy)");
  EXPECT_EQ(h.sensors->apply("nonsense=1"), "error: unknown fingertip switch 'nonsense'");
}

TEST(VizFingertipSim, ReplacedMetadataCarriesANewDigest) {
  auto h = hand_with_fingertips();
  ASSERT_TRUE(h.d && h.d->device);
  const sdk::Device& device = *h.d->device;
  auto old = build_fingertip_decoder(*fetch_fingertip_info(device, 3), 3);
  ASSERT_TRUE(old.has_value());
  // Subscribing before the replacement means that frames with the old digest may still be waiting
  // when the new metadata takes effect.
  auto sub = sdk::device_subscribe_typed<FingertipSensorData>(device, "fingertip/ring/data");
  ASSERT_TRUE(sub.has_value());

  ASSERT_EQ(h.sensors->apply("replace=ring"), "ok");
  const std::uint32_t fresh = h.sensors->info(3).digest;
  ASSERT_NE(fresh, old->digest);
  std::optional<FingertipSensorData> frame;
  // Frames are skipped until one carries the new digest; the first to arrive may be an old one,
  // which the old decoder would accept.
  ASSERT_TRUE(sim::test::eventually([&] {
    frame = next_frame(*sub);
    return frame && frame->info_digest == fresh;
  }));
  EXPECT_EQ(decode_fingertip_frame(*old, *frame).error().message(),
            "fingertip metadata digest changed: frame=" + digest_text(fresh) + ", decoder=" + digest_text(old->digest));
  auto renewed = build_fingertip_decoder(*fetch_fingertip_info(device, 3), 3);
  ASSERT_TRUE(renewed.has_value());
  // The frame that the old decoder refused decodes once the metadata has been read again, so the
  // way to recover is to fetch and rebuild.
  EXPECT_TRUE(decode_fingertip_frame(*renewed, *frame).has_value());
}

TEST(VizFingertipSim, ProbeWantsADataTopic) {
  auto plain = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(plain && plain->device);
  EXPECT_FALSE(probe_tactile_resources(*plain->device));
  const auto row = [](std::string name) { return sdk::ResourceInfo{.name = std::move(name)}; };
  // Info topics alone do not count, and neither does "fingertip/data", which names no finger.
  EXPECT_FALSE(probe_tactile_resources({row("fingertip/index/info"), row("fingertip/thumb/info"), row("fingertip/data")}));
  // The data topic of a single finger is enough, even when the info topic belongs to another one.
  EXPECT_TRUE(probe_tactile_resources({row("fingertip/index/info"), row("fingertip/pinky/data")}));
}

}  // namespace
}  // namespace zarn::cli::viz
