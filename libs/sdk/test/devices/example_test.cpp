// The example device's handler: called as the hub calls it on real broadcast channels, and end to end from a
// simulated example device through the SDK's device handle and the process hub.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devices/example/example_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "glove/handler_support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/subscription_hub/hub_client.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::example {
namespace example_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::ExampleOutput;
using glove::Receiver;
using glove::wait_for;

HubMessage bytes_of(std::size_t n) { return std::make_shared<const std::vector<std::uint8_t>>(n, 0xAB); }

// The text of the handler's next output.
std::string text_of(Receiver& rx) { return glove::next_of<ExampleOutput>(rx).message; }

rt::RuntimeHandle runtime() {
  rt::RuntimeOptions o;
  o.workers = 1;
  return *rt::Runtime::multi_thread(std::move(o));
}

TEST(ExampleHandler, SizesLagsAndTheEnds) {
  auto rt = runtime();

  // Sizes of the raw payload, never decoded (0xAB... is no valid postcard of anything).
  {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = example_factory(std::move(rx), nullptr, {}, rt);
    ASSERT_TRUE(out);
    for (std::size_t n : {0u, 1u, 2000u}) {
      ASSERT_TRUE(tx.send(bytes_of(n)));
      EXPECT_EQ(text_of(*out), "EXAMPLE: received " + std::to_string(n) + " bytes");
    }
    // The input's end ends the handler, and with it the output.
    { auto gone = std::move(tx); }
    auto end = out->blocking_recv();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is_closed());
  }

  // A lag of n is a warning with n; the handler goes on with the oldest frame still held.
  {
    rt::log::Capture cap;
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(4);
    for (std::size_t n = 0; n < 10; ++n) ASSERT_TRUE(tx.send(bytes_of(n)));
    auto out = example_factory(std::move(rx), nullptr, {}, rt);
    ASSERT_TRUE(out);
    EXPECT_EQ(text_of(*out), "EXAMPLE: received 6 bytes");
    EXPECT_EQ(cap.count(rt::log::Level::Warn, "zarn_sdk::devices::example", "Example handler: lagged 6 messages"), 1u);
  }

  // With nobody reading its output, the handler ends at the next frame and lets go of its input.
  {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = example_factory(std::move(rx), nullptr, {}, rt);
    ASSERT_TRUE(out);
    { auto gone = std::move(*out); }
    EXPECT_EQ(tx.receiver_count(), 1u);
    ASSERT_TRUE(tx.send(bytes_of(3)));
    EXPECT_TRUE(wait_for([&] { return tx.receiver_count() == 0; }));
  }
}

// The simulated example device's test_sub cycles 0, 1, 7, 300 and 2000 bytes (the last one in fragments).
TEST(ExampleSim, TheCycleOfSizesThroughTheHubAndANewTaskPerSubscription) {
  auto link = sim::test::connect_sim(sim::DeviceType::Example, {.sn = "EXAK0001"});
  ASSERT_TRUE(link);
  std::optional<Device> device(Device::create(link->client, true));
  const auto& hub = subscription_hub();
  const auto client = hub_client_for(device->client_device());
  ASSERT_TRUE(hub->is_virtual_resource(device->name(), "example"));

  const std::vector<std::string> cycle = {"EXAMPLE: received 0 bytes", "EXAMPLE: received 1 bytes",
                                          "EXAMPLE: received 7 bytes", "EXAMPLE: received 300 bytes",
                                          "EXAMPLE: received 2000 bytes"};
  const std::size_t entries_before = hub->virtual_entry_count();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto sub = hub->subscribe_virtual_untyped(device->name(), "example", client);
    ASSERT_TRUE(sub) << sub.error().to_string();
    EXPECT_EQ(hub->virtual_ref_count(device->name(), "example"), 1u);
    const std::string first = text_of(sub->receiver);
    auto at = std::find(cycle.begin(), cycle.end(), first);
    ASSERT_NE(at, cycle.end()) << first;
    std::size_t i = static_cast<std::size_t>(at - cycle.begin());
    for (int n = 0; n < 7; ++n) {
      i = (i + 1) % cycle.size();
      EXPECT_EQ(text_of(sub->receiver), cycle[i]);
    }
    hub->release_virtual(device->name(), "example", sub->stale.get());
    EXPECT_FALSE(hub->virtual_ref_count(device->name(), "example"));
    EXPECT_EQ(hub->virtual_entry_count(), entries_before);
  }
  hub->unregister_device(device->name());
  device.reset();
}

}  // namespace
}  // namespace example_test
}  // namespace zarn::sdk::example
