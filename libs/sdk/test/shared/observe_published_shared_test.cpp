// Observing what is published on a device that another process holds and shares: this process reaches it
// through the client's Zenoh backend, and a third session of the layer publishes on the device's key.

#include <gtest/gtest.h>

#include <csignal>

#include "shared_holder.hpp"
#include "zarn/client/backend/zenoh_backend.hpp"
#include "zarn/client/stream/payload_codec.hpp"
#include "zarn/client/zenoh/capability/reader.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/sdk/device/observe_published.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
using core::schemas::JointCommandFrame;
namespace zn = client::zenoh;

JointCommandFrame frame(std::uint32_t seq) {
  JointCommandFrame f;
  f.seq = seq;
  return f;
}

TEST(ObservePublishedShared, TwoStreamsYieldEveryFrameAndAClosedBackendIsDisconnected) {
  zn::testing::ChildProcess holder(test::holder_argv());
  auto shared = test::holder_ready(holder);
  ASSERT_TRUE(shared) << shared.error();
  const std::string sn = *shared;

  auto proxy = zn::zenoh_proxy_new(std::make_shared<zn::Session>(zn::Session::open({}).value()), sn);
  proxy.policy = client::RetryPolicy::fixed(1500);
  proxy.retries = 3;
  // A session just opened may not have its link to the holder yet: ask until the bridge answers.
  zn::ProxyResult<std::vector<zn::Bytes>> record = std::unexpected(zn::ZenohProxyError::no_reply());
  ASSERT_TRUE(zn::testing::eventually(
      [&] { return (record = zn::zenoh_proxy_fetch_capability_replies(proxy, std::nullopt)).has_value(); }, 10s))
      << record.error().to_string();
  auto merged = zn::merge_capability_pages(*record);
  ASSERT_TRUE(merged) << merged.error().to_string();
  rt::RuntimeOptions o;
  o.workers = 2;
  auto backend = client::zenoh_backend_new(proxy, rt::Runtime::multi_thread(o).value(), false,
                                           zn::capability_from_zenoh(*merged));
  client::ClientDevice::Parts parts;
  parts.backend = client::ZenohDeviceBackend{backend};
  parts.alias = sn;
  parts.serial_number = sn;
  parts.capability = backend->capability();
  auto dev = Device::create(std::make_shared<client::ClientDevice>(std::move(parts)), true);

  auto first = observe_published<JointCommandFrame>(dev, "joint_command");
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = observe_published<JointCommandFrame>(dev, "joint_command");
  ASSERT_TRUE(second) << second.error().to_string();

  auto third = zn::Session::open({}).value();
  auto pub = third.declare_publisher(zn::resource_key_expr(zn::sanitize_key_segment(sn), "joint_command")).value();
  ASSERT_TRUE(zn::testing::eventually([&] { return pub.matching_status().value_or(false); }));
  for (std::uint32_t seq : {1u, 2u}) {
    ASSERT_TRUE(pub.put(client::encode_stream_payload(frame(seq), client::PayloadEncoding::Postcard).value()));
  }
  for (auto* s : {&*first, &*second}) {
    for (std::uint32_t seq : {1u, 2u}) {
      auto got = s->blocking_recv();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, frame(seq));
    }
  }

  holder.signal(SIGTERM);
  EXPECT_EQ(holder.said("stopped", 10s).value_or(""), "stopped");
  // The holder's token is gone; closing the record's backend is what the bridge watcher does then.
  backend->close();
  auto after = observe_published<JointCommandFrame>(dev, "joint_command");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "Device disconnected");
  holder.kill_now();
}

}  // namespace
}  // namespace zarn::sdk
