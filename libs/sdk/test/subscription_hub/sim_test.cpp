// The hub over a simulated glove reached by UDP on loopback: typed subscribers sharing one device stream, and
// rate control of a virtual topic's root stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/manager/typed_streams.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sdk {
namespace sim_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfRawData;

// A simulated glove and the SDK's handle of it.
struct SimGlove {
  std::unique_ptr<sim::test::SimDevice> link;
  std::optional<Device> device;  // dropped before the link it uses
};

std::unique_ptr<SimGlove> connect_glove(std::string sn, std::optional<std::uint16_t> heartbeat_grant_ms = 1000) {
  auto link = sim::test::connect_sim(sim::DeviceType::Glove,
                                     {.sn = std::move(sn), .heartbeat_grant_ms = heartbeat_grant_ms});
  if (!link) return nullptr;
  auto out = std::make_unique<SimGlove>();
  out->device.emplace(Device::create(link->client, true));
  out->link = std::move(link);
  return out;
}

std::vector<std::uint32_t> sequence_numbers(Subscription<EmfRawData>& s, int n) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) {
    auto f = s.blocking_recv();
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().to_string());
    if (!f) break;
    out.push_back(f->header.seq);
  }
  return out;
}

TEST(HubSim, TwoTypedSubscribersOfOneTopicBothSeeEveryFrameInOrder) {
  auto g = connect_glove("ZG1K7001");
  ASSERT_TRUE(g);
  const auto& dev = *g->device;
  auto a = device_subscribe_typed<EmfRawData>(dev, "emf_raw_data");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  auto b = device_subscribe_typed<EmfRawData>(dev, "emf_raw_data");
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(a->stream_id(), b->stream_id());
  EXPECT_EQ(subscription_hub()->real_ref_count(dev.name(), "emf_raw_data"), 2u) << "one shared device stream";

  // b joined later: skip what a received before b existed.
  auto first_b = sequence_numbers(*b, 1);
  ASSERT_EQ(first_b.size(), 1u);
  std::uint32_t seq = 0;
  do {
    auto f = a->blocking_recv();
    ASSERT_TRUE(f);
    seq = f->header.seq;
  } while (seq != first_b[0]);
  const auto sa = sequence_numbers(*a, 40);
  const auto sb = sequence_numbers(*b, 40);
  EXPECT_EQ(sa, sb);
  for (std::size_t i = 1; i < sa.size(); ++i) EXPECT_EQ(sa[i], sa[i - 1] + 1) << "at " << i;

  a->release();
  b->release();
  EXPECT_FALSE(subscription_hub()->real_ref_count(dev.name(), "emf_raw_data"));
  subscription_hub()->unregister_device(dev.name());
}

TEST(HubSim, EveryNewStreamBeginsAtTheDevicesFirstFrameAndCountsNoneMissed) {
  auto g = connect_glove("ZG1K7003");
  ASSERT_TRUE(g);
  const auto& dev = *g->device;
  for (int round = 0; round < 20; ++round) {
    auto sub = device_subscribe_typed<EmfRawData>(dev, "emf_raw_data");
    ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
    const auto seqs = sequence_numbers(*sub, 10);
    ASSERT_EQ(seqs.size(), 10u);
    EXPECT_EQ(seqs.front(), 0u) << "round " << round << ": the device numbers a new stream's frames from 0";
    auto stats = stream_stats_entry(dev.name(), "emf_raw_data");
    EXPECT_EQ(stats->missed.load(), 0u) << "round " << round;
    sub->release();
    // The device stream is given back before the next round opens a fresh one (else that one joins it).
    const auto cancels = static_cast<std::ptrdiff_t>(round + 1);
    ASSERT_TRUE(g->link->sim->log().wait_until(
        [&](const std::vector<sim::ReceivedFrame>& all) {
          return std::count_if(all.begin(), all.end(), [](const auto& f) {
                   return f.header.msg_type == client::msg::CANCEL;
                 }) >= cancels;
        },
        std::chrono::seconds(2)));
  }
  subscription_hub()->unregister_device(dev.name());
}

TEST(HubSim, SettingTheRateOfEmfPosesChangesItsRootStream) {
  auto g = connect_glove("ZG1K7002");
  ASSERT_TRUE(g);
  const auto& dev = *g->device;
  const auto& hub = subscription_hub();
  EXPECT_EQ(hub->set_stream_rate(dev.name(), "emf_poses", 50), std::unexpected(SdkError::stream_closed()))
      << "the root stream needs an active subscription";

  auto raw = device_subscribe_typed<EmfRawData>(dev, "emf_raw_data");
  ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
  auto applied = hub->set_stream_rate(dev.name(), "emf_poses", 50);
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  EXPECT_EQ(hub->get_stream_rate(dev.name(), "emf_raw_data").value(), std::optional<std::uint16_t>(*applied));
  auto stats = stream_stats_entry(dev.name(), "emf_raw_data");
  EXPECT_EQ(stats->expected_stride(), rate_decimation_factor(200, *applied));

  // Frames now come every `stride` numbers: none counts as missed.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw->blocking_recv());  // frames sent before the change
  const auto missed = stats->missed.load();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(raw->blocking_recv());
  EXPECT_EQ(stats->missed.load(), missed);

  EXPECT_EQ(raw->set_rate(0).error().text, "'emf_raw_data' is not a rate-control entry point");

  // 0 Hz asks for the native rate back: no current rate is recorded, and frames come one number apart again.
  auto back = hub->set_stream_rate(dev.name(), "emf_poses", 0);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, 200);
  EXPECT_EQ(hub->get_stream_rate(dev.name(), "emf_raw_data").value(), std::nullopt);
  EXPECT_EQ(stats->expected_stride(), 1);
  ASSERT_EQ(g->link->sim->streams().size(), 1u);
  EXPECT_EQ(g->link->sim->streams()[0].rate_hz, 200);
  // Past the few frames sent before the change:
  const auto seqs = sequence_numbers(*raw, 20);
  for (std::size_t i = 11; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "at " << i;

  auto native = hub->set_stream_rate(dev.name(), "emf_poses", 200);
  ASSERT_TRUE(native.has_value()) << native.error().to_string();
  EXPECT_EQ(*native, 200);
  EXPECT_EQ(hub->get_stream_rate(dev.name(), "emf_raw_data").value(), std::optional<std::uint16_t>(200));
  EXPECT_EQ(stats->expected_stride(), 1);
  raw->release();
  hub->unregister_device(dev.name());
}

// The device falls silent and the heartbeat declares the session lost: every stream of it ends at once, with
// the end a closed session gives, for the client's raw and typed holders and the hub's subscribers alike,
// without the device being removed or replaced.
TEST(HubSim, EveryStreamOfALostSessionEnds) {
  auto g = connect_glove("ZG1K7003", sim::test::kShortGrantMs);
  ASSERT_TRUE(g);
  const auto& dev = *g->device;
  auto raw = client::subscribe_raw(g->link->client, "emf_raw_data");
  ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
  auto typed = client::subscribe_typed<EmfRawData>(*g->link->client, "emf_raw_data");
  ASSERT_TRUE(typed.has_value()) << typed.error().to_string();
  auto hub = device_subscribe_typed<EmfRawData>(dev, "emf_raw_data");
  ASSERT_TRUE(hub.has_value()) << hub.error().to_string();
  ASSERT_TRUE(raw->blocking_recv().has_value());
  ASSERT_TRUE(typed->blocking_recv().has_value());
  ASSERT_TRUE(hub->blocking_recv().has_value());

  sim::Faults silent;
  silent.silent = true;
  g->link->sim->set_faults(silent);

  // What each holder reads once it has drained what it holds (NoData while it waits).
  std::optional<client::ClientError> raw_end, typed_end;
  std::optional<SdkError> hub_end;
  const auto ended = [&] {
    if (!raw_end) {
      if (auto m = raw->try_recv(); !m && m.error().kind != client::ClientError::Kind::NoData) raw_end = m.error();
    }
    if (!typed_end) {
      if (auto m = typed->try_recv(); !m && m.error().kind != client::ClientError::Kind::NoData) typed_end = m.error();
    }
    if (!hub_end) {
      if (auto m = hub->try_recv(); !m && m.error().kind != SdkErrorKind::NoData) hub_end = m.error();
    }
    return raw_end && typed_end && hub_end;
  };
  ASSERT_TRUE(sim::test::eventually(ended, std::chrono::seconds(5)))
      << "raw " << raw_end.has_value() << ", typed " << typed_end.has_value() << ", hub " << hub_end.has_value();
  EXPECT_EQ(raw_end->kind, client::ClientError::Kind::Disconnected);
  EXPECT_EQ(typed_end->kind, client::ClientError::Kind::Disconnected);
  EXPECT_EQ(hub_end->kind, SdkErrorKind::Disconnected) << hub_end->to_string();
  hub->release();
  subscription_hub()->unregister_device(dev.name());
}

}  // namespace
}  // namespace sim_test
}  // namespace zarn::sdk
