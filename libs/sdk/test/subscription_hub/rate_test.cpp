// Stream rate control over a fake client: the decimation factor, the order in which refusals come, what is
// recorded on the root stream, and the rate queries.

#include <gtest/gtest.h>

#include "subscription_hub/fake_hub_client.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace rate_test {  // its own names in the unity unit it shares
namespace {

using test::FakeHubClient;
namespace log = rt::log;

TEST(RateControl, DecimationFactor) {
  struct Case {
    std::uint16_t native, requested, factor;
  };
  // The factor is native / requested rounded to the nearest whole number, with halves going up:
  // 100/40 = 2.5 gives 3, while 100/41 = 2.44 gives 2. It never drops below 1, which covers a
  // request of 0 and requests above the native rate (100/150). 65535/1 is the largest result and
  // still fits 16 bits.
  const Case cases[] = {{100, 30, 3}, {100, 40, 3}, {100, 41, 2},    {100, 0, 1},
                        {100, 100, 1}, {100, 150, 1}, {1000, 1, 1000}, {65535, 1, 65535}};
  for (const auto& c : cases) {
    EXPECT_EQ(rate_decimation_factor(c.native, c.requested), c.factor) << c.native << "/" << c.requested;
  }
}

TEST(RateControl, EntryPointsPerDeviceType) {
  // A derived topic is mapped to the device stream it is computed from, while `tactile` is its own
  // root.
  EXPECT_EQ(rate_control_root_stream(1, "emf_poses"), "emf_raw_data");
  EXPECT_EQ(rate_control_root_stream(1, "tactile"), "tactile");
  // Two topics share one root here, so a rate set through either of them acts on the same device
  // stream.
  EXPECT_EQ(rate_control_root_stream(2, "joint_states"), "realtime_stream");
  EXPECT_EQ(rate_control_root_stream(2, "joint_diagnostics"), "realtime_stream");
  EXPECT_EQ(rate_control_root_stream(2, "imu"), "imu");
  // A root stream is not automatically an entry point: `emf_raw_data` is reached through
  // `emf_poses` and refused under its own name.
  EXPECT_FALSE(rate_control_root_stream(1, "emf_raw_data"));
  EXPECT_FALSE(rate_control_root_stream(3, "joint_states")) << "ZH1 has none";
  EXPECT_FALSE(rate_control_root_stream(0, "tactile"));
}

// One registered device of type 1 whose client is ready to accept a rate change. What is missing
// is a subscription to the root stream: each test that needs the change to reach the client has to
// make one first.
struct Glove {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create();
  std::shared_ptr<FakeHubClient> client = std::make_shared<FakeHubClient>();
  std::string sn;

  explicit Glove(std::string name, bool with_client = true) : sn(std::move(name)) {
    client->add_topic("emf_raw_data", 260);
    client->add_topic("tactile", 256);
    // The value is empty because it is not read for its content here; RateQueries needs a resource
    // that exists without being a topic.
    client->add_value("hand_side", {});
    hub->register_device(sn, 1, nullptr);
    if (with_client) hub->set_device(sn, client);
    hub->set_real_topics(sn, {"emf_raw_data", "tactile"});
    hub->set_real_resources(sn, {"emf_raw_data", "tactile", "hand_side"});
    // These are the native rates. The 200 of `emf_raw_data` is the one the expected strides are
    // worked out from, for example 200 / 40 = 5.
    client->caps = std::vector<client::RateCapability>{{"emf_raw_data", 200}, {"tactile", 100}};
    client->rate_answer = 50;
  }
};

// No case subscribes to the root stream, so each one would end in stream_closed if it got that
// far. Receiving a different error shows that the check behind it runs earlier, and the last case,
// with nothing else wrong, reaches stream_closed itself.
TEST(RateControl, RefusalsComeInOrder) {
  const auto unsupported = [](std::string t) { return SdkError::unsupported_operation(std::move(t)); };
  // An empty `device` stands for the fixture's own serial number, and an empty `setup` leaves the
  // fixture as built.
  struct Case {
    const char* name;
    std::string device;
    std::string topic;
    std::function<void(Glove&)> setup;
    SdkError want;
  };
  // The cases follow the order of the checks. Registering the same name again is how two of them
  // get a device without a client.
  const Case cases[] = {
      {"global first, whatever the topic", "__global__", "nope", {},
       unsupported("global topic 'nope' does not support rate control")},
      {"an unregistered device", "OTHER", "emf_poses", {}, SdkError::internal("Device 'OTHER' not registered")},
      {"not an entry point, even without a client", "", "emf_raw_data",
       [](Glove& g) { g.hub->register_device(g.sn, 1, nullptr); },
       unsupported("'emf_raw_data' is not a rate-control entry point")},
      {"an entry point without a client", "", "emf_poses", [](Glove& g) { g.hub->register_device(g.sn, 1, nullptr); },
       SdkError::device_not_found()},
      {"firmware without rate control, before the subscription check", "", "emf_poses",
       [](Glove& g) { g.client->caps.reset(); }, unsupported("device 'RATE0001' runs firmware without rate control")},
      {"the capability read fails", "", "emf_poses",
       [](Glove& g) { g.client->caps_error = client::ClientError::of(client::ClientError::Kind::OperationTimeout); },
       SdkError(client::ClientError::of(client::ClientError::Kind::OperationTimeout))},
      {"the root stream is missing from the capabilities", "", "emf_poses",
       [](Glove& g) { g.client->caps = std::vector<client::RateCapability>{{"tactile", 100}}; },
       unsupported("device 'RATE0001' cannot change the rate of 'emf_raw_data'")},
      {"no active root subscription", "", "emf_poses", {}, SdkError::stream_closed()},
  };
  // A fresh fixture per case keeps one setup from leaking into the next. The name stays fixed
  // because some of the expected messages contain it.
  for (const auto& c : cases) {
    Glove g("RATE0001");
    if (c.setup) c.setup(g);
    EXPECT_EQ(g.hub->set_stream_rate(c.device.empty() ? g.sn : c.device, c.topic, 50), std::unexpected(c.want))
        << c.name;
    EXPECT_TRUE(g.client->rate_requests.empty()) << c.name << ": the device is not asked";
  }
}

TEST(RateControl, ClientRefusalsOfTheRequestMap) {
  struct Case {
    client::ClientError error;
    SdkError want;
  };
  // Only two client errors are translated: a stream the device does not know becomes
  // stream_closed, and an unsupported request keeps its text under the SDK's own kind. The timeout
  // is passed on wrapped but otherwise unchanged.
  const Case cases[] = {
      {client::ClientError::of(client::ClientError::Kind::StreamNotFound), SdkError::stream_closed()},
      {client::ClientError::unsupported("the device cannot change the rate of this stream"),
       SdkError::unsupported_operation("the device cannot change the rate of this stream")},
      {client::ClientError::of(client::ClientError::Kind::OperationTimeout),
       SdkError(client::ClientError::of(client::ClientError::Kind::OperationTimeout))},
  };
  for (const auto& c : cases) {
    Glove g("RATE0002");
    // Without this subscription the call would stop at stream_closed before asking the client, and
    // the first case would then pass for the wrong reason.
    auto sub = g.hub->subscribe_real_topic(g.sn, "emf_raw_data", g.client);
    ASSERT_TRUE(sub);
    g.client->rate_answer = std::unexpected(c.error);
    EXPECT_EQ(g.hub->set_stream_rate(g.sn, "emf_poses", 50), std::unexpected(c.want)) << c.error.to_string();
    // The query itself succeeds and holds no rate, so value() does not throw; a refused request
    // must not be remembered as applied.
    EXPECT_EQ(g.hub->get_stream_rate(g.sn, "emf_raw_data").value(), std::nullopt) << "nothing recorded";
  }
}

TEST(RateControl, TheRootStreamRecordsTheAppliedRateAndItsStep) {
  Glove g("RATE0003");
  // The rate is requested through `emf_poses` but recorded on this stream, so this is the one that
  // must be open.
  auto sub = g.hub->subscribe_real_topic(g.sn, "emf_raw_data", g.client);
  ASSERT_TRUE(sub);
  g.client->rate_answer = 40;  // asked for 100, the device applied 40
  EXPECT_EQ(g.hub->set_stream_rate(g.sn, "emf_poses", 100), 40);
  // The client is asked for the root stream and with the caller's number, not with a rate computed
  // beforehand.
  EXPECT_EQ(g.client->rate_requests.back(), (std::pair<std::string, std::uint16_t>{"emf_raw_data", 100}));
  EXPECT_EQ(g.hub->get_stream_rate(g.sn, "emf_raw_data").value(), std::optional<std::uint16_t>(40));
  // Had the requested rate been used, the stride would be 200 / 100 = 2, and four of every five
  // sequence steps the device skips would be miscounted.
  EXPECT_EQ(stream_stats_entry(g.sn, "emf_raw_data")->expected_stride(), 5) << "from the applied rate: 200 / 40";

  g.client->rate_answer = 200;
  // A request of 0 is forwarded like any other and the device answers with its native rate. That
  // answer is returned to the caller, while the record is cleared rather than set to 200.
  EXPECT_EQ(g.hub->set_stream_rate(g.sn, "emf_poses", 0), 200);
  EXPECT_EQ(g.hub->get_stream_rate(g.sn, "emf_raw_data").value(), std::nullopt) << "0: back to the native rate";
  EXPECT_EQ(stream_stats_entry(g.sn, "emf_raw_data")->expected_stride(), 1);
}

TEST(RateControl, RateQueries) {
  Glove g("RATE0004");
  // An unknown device gives device_not_found here, whereas set_stream_rate reports an internal
  // error for the same situation.
  EXPECT_EQ(g.hub->get_stream_rate("NOBODY", "tactile"), std::unexpected(SdkError::device_not_found()));
  EXPECT_EQ(g.hub->get_stream_rate(g.sn, "tactile").value(), std::nullopt) << "no subscription";
  // Replaces the whole list, so the earlier names are repeated and `emf_poses` is added to make it
  // look like a real resource as well.
  g.hub->set_real_resources(g.sn, {"emf_raw_data", "tactile", "hand_side", "emf_poses"});
  EXPECT_EQ(g.hub->get_stream_rate(g.sn, "emf_poses"),
            std::unexpected(SdkError::unsupported_operation(
                "'emf_poses' is a virtual topic; current rate is stored on its real device stream")))
      << "virtual even when the device also lists a resource of that name";
  // Known as a resource but absent from the topics, which is a different refusal from a name the
  // device does not list at all.
  EXPECT_EQ(g.hub->get_stream_rate(g.sn, "hand_side"),
            std::unexpected(SdkError::unsupported_operation("'hand_side' is not a subscribable real device stream")));
  EXPECT_EQ(g.hub->get_stream_rate(g.sn, "nope"), std::unexpected(SdkError::path_not_found("nope")));
}

}  // namespace
}  // namespace rate_test
}  // namespace zarn::sdk
