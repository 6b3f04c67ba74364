// The firmware side of a device that speaks the publish/subscribe layer: a host's GETs and SETs there reach the
// same state machine as on the session.
#include <gtest/gtest.h>

#include <thread>

#include "../../../libs/client/test/zenoh/session_fixture.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/sim/firmware.hpp"
#include "zarn/sim/firmware_image.hpp"
#include "zarn/sim/zenoh_device.hpp"

namespace zarn::sim {
namespace {

using namespace std::chrono_literals;
namespace zn = client::zenoh;
using core::schemas::UpgradeStateInner;
using Status = core::schemas::UpgradeStatusResponse;

// The result is a fresh buffer for each call, so it can be handed over directly as the payload of
// a SET.
template <class T>
zn::Bytes postcard(const T& v) {
  zn::Bytes out;
  core::serialize_postcard(v, out);
  return out;
}

// Runs one whole upgrade through queries alone: prepare, wait for Ready, send the chunks, then
// wait for the reboot into the other slot. Some checks read the firmware side directly through
// `fw`, which proves that the queries changed that same object.
TEST(FirmwareOverZenoh, GetsAndSetsReachTheSameStateMachine) {
  (void)zn::testing::kRuntimeDir;
  SimOptions o;
  o.identity.type = DeviceType::Glove;
  o.identity.sn = "ZG1K0077";
  auto sim = Simulator::start(o);
  ASSERT_TRUE(sim);
  auto fw = fit_firmware(**sim);
  ASSERT_TRUE(fw);
  for (const char* s : {"erase-ms=50", "write-ms=50", "rebooting-ms=30", "reboot-ms=100"}) ASSERT_EQ((*fw)->apply(s), "ok");
  ZenohDeviceOptions z;
  // Port 0 lets the system pick a free port, so the host must take the real address from the
  // device's locators below.
  z.listen = "tcp/127.0.0.1:0";
  auto device = ZenohDevice::start((*sim)->model(), z);
  ASSERT_TRUE(device) << device.error();

  // With scouting off and no listen endpoint, the host can reach only the one device it is told to
  // connect to.
  zn::Config c;
  ASSERT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
  ASSERT_TRUE(c.insert_json5("listen/endpoints", "[]"));
  ASSERT_TRUE(c.insert_json5("connect/endpoints", "[\"" + (*device)->locators().at(0) + "\"]"));
  auto host = zn::Session::open(c);
  ASSERT_TRUE(host) << host.error().to_string();
  // Without a payload this is a read, with one it is a write. A query that cannot be sent, a reply
  // that does not come in time and an error reply all give none.
  auto ask = [&](std::string_view path, std::optional<zn::Bytes> payload) -> std::optional<zn::Bytes> {
    auto replies = host->get(zn::resource_key_expr((*device)->key(), path), {.timeout = 2000ms, .payload = payload});
    if (!replies) return std::nullopt;
    auto reply = zn::testing::recv_for(*replies);
    if (!reply || !reply->result) return std::nullopt;
    return reply->result->payload;
  };
  auto status = [&]() -> std::optional<Status> {
    auto bytes = ask("upgrade_status", std::nullopt);
    if (!bytes) return std::nullopt;
    auto st = core::deserialize_postcard<Status>(*bytes);
    if (!st) return std::nullopt;
    return *st;
  };
  // An unanswered or undecodable status counts as "not yet", so polling goes on through a gap in
  // the answers.
  auto wait = [&](UpgradeStateInner state) {
    return zn::testing::eventually([&] {
      auto st = status();
      return st && st->state == state;
    });
  };

  const auto image = make_firmware_image(DeviceType::Glove, {2, 9, 0}, 3000).value();
  ASSERT_TRUE(ask("upgrade_control", postcard(core::schemas::UpgradeControlRequest{
                                         core::schemas::UpgradeAction::Prepare, std::uint32_t(image.size())})));
  // Only Idle is ruled out, because the short erase may already have moved on to a later state by
  // now.
  EXPECT_NE((*fw)->status().state, UpgradeStateInner::Idle) << "the SET reached the device's state machine";
  ASSERT_TRUE(wait(UpgradeStateInner::Ready));
  // The 3000 bytes go as offsets 0, 1400 and 2800, the last chunk holding 200 bytes. Only the
  // first chunk carries the total size; the others send 0 there.
  for (std::size_t at = 0; at < image.size(); at += 1400) {
    const std::size_t len = std::min<std::size_t>(1400, image.size() - at);
    core::schemas::UpgradeDataRequest req{at == 0 ? std::uint32_t(image.size()) : 0u, std::uint32_t(at),
                                          {image.begin() + at, image.begin() + at + len}, at + len == image.size()};
    ASSERT_TRUE(ask("upgrade_data", postcard(req)));
    // After the last chunk the device goes on to its own work, so Receiving can no longer be
    // expected.
    if (!req.is_last) {
      EXPECT_EQ((*fw)->status().state, UpgradeStateInner::Receiving);
    }
  }
  // The reboot closes the session's links; the shared device stays reachable and reads the new version.
  EXPECT_TRUE(zn::testing::eventually([&] { return (*fw)->master().active == 1; }, 5000ms));
  EXPECT_TRUE(wait(UpgradeStateInner::Idle));
  auto version = ask("firmware_version", std::nullopt);
  ASSERT_TRUE(version);
  EXPECT_EQ(core::deserialize_postcard<std::string>(*version).value_or(""), "2.9.0");
}

}  // namespace
}  // namespace zarn::sim
