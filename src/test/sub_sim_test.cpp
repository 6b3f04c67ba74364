// `sub` against the simulator through the SDK: the virtual road's typed subscription chosen by schema id, and the
// dispatch over every schema id.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <sstream>

#include "commands/sub/sub.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::cli::sub {
namespace sub_sim_test {  // its own names in the unity unit it shares
namespace {

struct Recorded {
  std::string out, err, warn;
  LoopSinks sinks() {
    return {.out = [this](std::string_view t) { return out += t, true; },
            .err = [this](std::string_view t) { err += t; },
            .warn = [this](std::string_view t) { warn += std::string(t) + "\n"; }};
  }
};

// The typed road over the hub's shared subscription of a device topic: the same subscription, typed decode and
// loop that a virtual topic takes (the device types' computed topics need their handlers in the hub).
TEST(SubSim, TheTypedRoadPrintsDecodedFrames) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  auto source = open_virtual_source(*d->device, "sim/level", 9);
  ASSERT_TRUE(source.has_value() && source->has_value()) << (source ? "" : source.error().alternate());
  Recorded rec;
  std::optional<rt::CtrlCListener> ctrl_c = *rt::CtrlC::listen();
  auto runtime = *rt::Runtime::multi_thread();
  const LoopEnd end = runtime->block_on(sub_print_loop(***source, ctrl_c,
                                                       {.limit = 3, .mode = OutputMode::Json, .action = "serialize"},
                                                       rec.sinks()));
  EXPECT_FALSE(end.error.has_value());
  std::string expected;
  for (int seq = 0; seq < 3; ++seq) {
    expected += "{\n  \"len\": null,\n  \"seq\": " + std::to_string(seq) + ",\n  \"value\": 0.1\n}\n";
  }
  EXPECT_EQ(rec.out, expected) << "an f32 0.1 prints as 0.1, and the typed road has no payload length";
  EXPECT_EQ(rec.warn, "");
}

TEST(SubSim, OnTheTypedRoadADeviceThatGoesAwayEndsTheStream) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  auto source = open_virtual_source(*d->device, "sim/level", 9);
  ASSERT_TRUE(source.has_value() && source->has_value());
  Recorded rec;
  std::optional<rt::CtrlCListener> ctrl_c = *rt::CtrlC::listen();
  // The device goes, and the SDK's removal of it takes it out of the hub, which ends its subscriptions.
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d->sim.reset();
    sdk::subscription_hub()->unregister_device(d->device->name());
  });
  auto runtime = *rt::Runtime::multi_thread();
  const LoopEnd end = runtime->block_on(sub_print_loop(***source, ctrl_c,
                                                       {.limit = 1000000, .mode = OutputMode::Jsonl, .action = "serialize"},
                                                       rec.sinks()));
  gone.join();
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->alternate(),
            "stream ended after " + std::to_string(end.received) + "/1000000 frames: Device disconnected");
  EXPECT_GT(end.received, 0u);
}

// A raw stream read slower than the device sends it: the first lag ends the run with the client's lag text.
TEST(SubSim, OnTheRawRoadTheFirstLagEndsTheStream) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  Recorded rec;
  LoopSinks slow = rec.sinks();
  slow.out = [&rec](std::string_view t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 1 kHz topic, 50 frames/s read
    return rec.out += t, true;
  };
  auto runtime = *rt::Runtime::multi_thread();
  auto ended = runtime->block_on(
      sub_topic(*d->device, "sim/ticks", {.limit = 1000000, .mode = OutputMode::Jsonl}, std::move(slow)));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(std::regex_match(ended.error().alternate(),
                               std::regex("stream ended after [0-9]+/1000000 frames: Subscription lagged by [0-9]+ "
                                          "messages")))
      << ended.error().alternate();
  EXPECT_EQ(rec.err, "subscribed to 'sim/ticks' (Ctrl+C to stop)\n");
  EXPECT_EQ(rec.warn, "");
}

// The structural poses need a spatial EMF calibration, which this glove does not offer.
TEST(SubSim, AVirtualTopicWhoseComputationCannotStartIsAnErrorBeforeAnything) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Glove);
  ASSERT_TRUE(d);
  Recorded rec;
  auto runtime = *rt::Runtime::multi_thread();
  auto ended = runtime->block_on(
      sub_topic(*d->device, "emf_poses_structural", {.limit = 3, .mode = OutputMode::Jsonl}, rec.sinks()));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(rec.out + rec.err + rec.warn, "") << "nothing printed, not even the subscribed line";
}

TEST(SubSim, TheTypedRoadHandlesExactlyTheConversionTable) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  std::size_t handled = 0;
  for (std::uint32_t id = 0; id <= 0xFFFF; ++id) {
    const auto schema = static_cast<core::schemas::SchemaId>(id);
    auto opened = open_virtual_source(*d->device, "sim/level", schema);
    const bool member = core::schemas::convertible_schema_ops(schema) != nullptr;
    if (!member) {
      ASSERT_TRUE(opened.has_value() && !opened->has_value()) << "id " << id << " is not handled";
      continue;
    }
    ++handled;
    if (id == 9) {  // f32, the topic's own type
      ASSERT_TRUE(opened.has_value() && opened->has_value());
      continue;
    }
    // Every other member subscribes with its own type, which the hub refuses for this topic.
    ASSERT_FALSE(opened.has_value()) << "id " << id;
    char expected[24];
    std::snprintf(expected, sizeof expected, "expected 0x%04x", static_cast<unsigned>(id));
    EXPECT_NE(opened.error().message().find(expected), std::string::npos)
        << opened.error().message();
  }
  EXPECT_EQ(handled, 119u);
  for (core::schemas::SchemaId left_out : {0, 263, 264, 265, 344, 345, 0x9001, 13, 22, 255}) {
    EXPECT_EQ(core::schemas::convertible_schema_ops(left_out), nullptr) << left_out;
  }
}

}  // namespace
}  // namespace sub_sim_test
}  // namespace zarn::cli::sub
