// The manager's use of the routes through the publish/subscribe layer, served by a fake of that interface: what
// registration starts and stores, and what removal stops and waits for.
#include <gtest/gtest.h>

#include <atomic>

#include "../../../client/test/manager/fake_backend.hpp"
#include "manager_support.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::test {
namespace shared_routes_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;

// With a null pointer this runs until its task is aborted. With a flag it looks every 20 ms, so it
// ends shortly after the flag is set.
asio::awaitable<void> until(std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop || !stop->load()) co_await rt::sleep(20ms);
}

// Answers the manager's calls with fixed results and notes them in public fields for the tests to
// read. The background work it hands out is real tasks on the hub's runtime, so stopping, aborting
// and waiting are exercised for real.
class FakeRoutes final : public SharedDeviceRoutes {
 public:
  bool bridge_ignores_shutdown = false;
  // Shared ownership lets the bridge task and the shutdown callback each keep the flag alive,
  // whichever is let go last.
  std::shared_ptr<std::atomic<bool>> bridge_stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<ZenohConnectRequest> zenoh;
  // The dots in the serial matter: they make its key-safe form, ZH2_K_7, differ from the form the
  // caller passes.
  client::test::FakeDevice shared = client::test::fake_device("cli", "ZH2.K.7");
  // One line for each watcher started, "takeover <name> <liveness> <priority>" or "disconnect-only
  // <name>", so that a single comparison shows which kind was chosen and with what values.
  std::vector<std::string> watchers;
  // Copies of the handles given to the manager, kept so that a test can still see the task end
  // after the manager has dropped its own.
  std::vector<rt::JoinHandle<void>> node_tokens;

  std::expected<std::shared_ptr<client::ClientDevice>, client::ClientError> connect_zenoh(
      const ZenohConnectRequest& r) override {
    zenoh.push_back(r);
    return shared.record;
  }
  // Decided by object identity, so a test that replaces shared must do so before it connects.
  bool through_bridge(const client::ClientDevice& d) const override { return &d == shared.record.get(); }
  bool holder = true;  // whether another process holds a token for the device
  bool holder_token_seen(std::string_view) override { return holder; }
  std::optional<std::string> unreached;  // what the holder's look saw when its bridge does not answer
  std::optional<std::string> unreachable_holder(std::string_view) override { return unreached; }
  // The token task has no stop flag and ends only by an abort. The fixed priority 7 is what the
  // takeover watcher's line must show later.
  std::optional<SharingTask> start_node_token(std::string_view) override {
    auto task = rt::spawn(hub_runtime_handle(), until(nullptr));
    node_tokens.push_back(task);
    return SharingTask{task, 7};
  }
  std::optional<BridgeTask> start_device_bridge(std::string_view,
                                                const std::shared_ptr<client::ClientDevice>&) override {
    // A bridge that ignores its shutdown gets no flag to look at. The callback still sets
    // bridge_stop, so the signal counts as sent while the task runs on.
    auto stop = bridge_ignores_shutdown ? nullptr : bridge_stop;
    return BridgeTask{[flag = bridge_stop] { flag->store(true); }, rt::spawn(hub_runtime_handle(), until(stop))};
  }
  std::optional<rt::JoinHandle<void>> start_bridge_watcher(SdkManager&, std::string_view name,
                                                           const std::shared_ptr<client::ClientDevice>&,
                                                           std::uint64_t liveness, std::uint32_t priority) override {
    watchers.push_back("takeover " + std::string(name) + " " + std::to_string(liveness) + " " +
                       std::to_string(priority));
    return rt::spawn(hub_runtime_handle(), until(nullptr));
  }
  std::optional<rt::JoinHandle<void>> start_disconnect_watcher(SdkManager&, std::string_view name,
                                                               const std::shared_ptr<client::ClientDevice>&) override {
    watchers.push_back("disconnect-only " + std::string(name));
    return rt::spawn(hub_runtime_handle(), until(nullptr));
  }
};

struct WithRoutes {
  explicit WithRoutes(std::vector<sim::Simulator*> sims)
      : manager(SdkManagerOptions{.client = &client,
                                  .scan = loopback_scan(std::move(sims)),
                                  .telemetry = nullptr,
                                  .shared_routes = routes,
                                  .users = nullptr,
                                  .background = nullptr}) {}
  // The declaration order is needed: the constructor passes the address of client and a copy of
  // routes to manager, so both must be built before it, and client must be destroyed after it.
  client::DeviceManager client;
  std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
  SdkManager manager;
};

TEST(SdkManagerSharing, ASharedDirectConnectionStartsItsNodeTokenAndBridgeAndRemovalStopsThem) {
  auto sim = start_sim("ZH2K0001");
  ASSERT_TRUE(sim);
  WithRoutes t({sim.get()});
  log::Capture cap;
  ASSERT_TRUE(t.manager.connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick()));
  // A direct connection that is shared gets a node token and a bridge, but no watcher, since this
  // process holds the device itself.
  EXPECT_EQ(t.manager.background_entries(), (std::vector<std::string>{"bridge:cli", "sharing:cli"}));

  ASSERT_TRUE(t.manager.disconnect("cli"));
  EXPECT_TRUE(t.routes->bridge_stop->load()) << "the bridge was told to end";
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::manager", "Sent shutdown signal to DeviceBridge for 'cli'"));
  // No such warning means that the wait for the bridge ended with the task and not with its time
  // limit.
  EXPECT_FALSE(cap.contains(log::Level::Warn, "zarn_sdk::manager", "did not complete"));
  EXPECT_TRUE(t.manager.background_entries().empty());
  ASSERT_EQ(t.routes->node_tokens.size(), 1u);
  // The abort takes effect on the runtime's own threads, so the end of the task is polled for and
  // not expected at once.
  EXPECT_TRUE(eventually([&] { return t.routes->node_tokens[0].is_finished(); })) << "the node token was aborted";

  // Without sharing nothing of it starts.
  SdkConnectOptions unshared = quick();
  // Connecting again under the same name to the same simulator also shows that the removal above
  // released both.
  unshared.share_via_zenoh = false;
  ASSERT_TRUE(t.manager.connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", unshared));
  EXPECT_TRUE(t.manager.background_entries().empty());
  ASSERT_TRUE(t.manager.disconnect("cli"));
}

// A serial number no scan finds is asked for through the shared session only when some process holds a token
// for it and that holder's bridge answers; otherwise it is not found at once.
TEST(SdkManagerSharing, TheSharedSessionFallbackIsTriedOnlyWhenAHolderTokenExistsAndItsBridgeAnswers) {
  // With no simulators the scan finds nothing, so the outcome rests on the answers of the fake
  // routes alone.
  WithRoutes t({});
  t.routes->holder = false;
  auto absent = t.manager.connect_target(ConnectTarget::by_sn("ZH2.K.7"), "cli", quick());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, SdkErrorKind::DeviceNotFound);
  EXPECT_TRUE(t.routes->zenoh.empty()) << "nothing to wait for";

  // A holder seen whose bridge does not answer is named as it was seen, and not waited for.
  t.routes->holder = true;
  // The text of unreachable_holder is passed on word for word behind "Device not found: ", so the
  // user learns who has the device although the error kind stays the same.
  t.routes->unreached = "ZH2_K_7 is shared by another process that does not answer";
  auto unreached = t.manager.connect_target(ConnectTarget::by_sn("ZH2.K.7"), "cli", quick());
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().kind, SdkErrorKind::DeviceNotFound);
  EXPECT_EQ(unreached.error().to_string(), "Device not found: " + *t.routes->unreached);
  EXPECT_TRUE(t.routes->zenoh.empty());

  t.routes->unreached.reset();
  auto shared = t.manager.connect_target(ConnectTarget::by_sn("ZH2.K.7"), "cli", quick());
  ASSERT_TRUE(shared) << shared.error().to_string();
  // The two refused attempts left no request behind, so this is the first one. It carries the
  // key-safe serial although the caller gave the dotted one.
  ASSERT_EQ(t.routes->zenoh.size(), 1u);
  EXPECT_EQ(t.routes->zenoh[0].sn, "ZH2_K_7");
  EXPECT_FALSE(t.routes->zenoh[0].address) << "the fallback: the process-wide session";
  ASSERT_TRUE(t.manager.disconnect("cli"));
}

TEST(SdkManagerSharing, ABridgeThatIgnoresItsShutdownDelaysTheRemovalByTwoSeconds) {
  auto sim = start_sim("ZH2K0001");
  ASSERT_TRUE(sim);
  WithRoutes t({sim.get()});
  // Must be set before connecting, because the fake picks the flag for the bridge task when the
  // bridge starts.
  t.routes->bridge_ignores_shutdown = true;
  log::Capture cap;
  ASSERT_TRUE(t.manager.connect_target(ConnectTarget::by_address(sim->udp_address()), "cli", quick()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.manager.disconnect("cli"));
  // Just under the 2 s limit, to leave some room for timing. The removal succeeds and frees the
  // name even though the bridge never ended by itself.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_TRUE(
      cap.contains(log::Level::Warn, "zarn_sdk::manager", "Bridge task for 'cli' did not complete within 2s timeout"));
  EXPECT_TRUE(t.manager.registered_names().empty());
}

TEST(SdkManagerSharing, AnAttachmentGoesThroughTheBridgeWithTheKeySafeSerialAndGetsItsWatcher) {
  WithRoutes t({});
  SdkConnectOptions attach = quick();
  attach.attach_only = true;
  auto dev = t.manager.connect_target(ConnectTarget::by_sn("ZH2.K.7"), "cli", attach);
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  ASSERT_EQ(t.routes->zenoh.size(), 1u);
  const auto& r = t.routes->zenoh[0];
  EXPECT_EQ(r.alias, "cli");
  EXPECT_EQ(r.sn, "ZH2_K_7");
  EXPECT_EQ(r.address, "zenoh://ZH2_K_7");
  EXPECT_EQ(r.role, 2);
  EXPECT_FALSE(r.final_flag);
  EXPECT_EQ(t.routes->watchers, std::vector<std::string>{"disconnect-only cli"});
  // The watcher is the only background work: an attachment neither declares a node token nor runs
  // a bridge of its own.
  EXPECT_EQ(t.manager.background_entries(), std::vector<std::string>{"watcher:cli"});

  ASSERT_TRUE(t.manager.disconnect("cli"));
  EXPECT_TRUE(t.manager.background_entries().empty());

  // A shared attachment of a device that speaks the protocol takes the takeover watcher, with its priority.
  t.routes->shared = client::test::fake_device("cli", "ZH2K0008");
  auto shared = t.manager.connect_target(ConnectTarget::by_sn("ZH2K0008"), "cli", quick());
  ASSERT_TRUE(shared.has_value()) << shared.error().to_string();
  EXPECT_EQ(t.routes->zenoh.back().address, std::nullopt) << "the fallback names no address";
  EXPECT_TRUE(t.routes->zenoh.back().final_flag);
  // 7 is the priority that start_node_token returned, so the token has to be started before the
  // watcher that is given its number.
  EXPECT_EQ(t.routes->watchers.back(), "takeover cli 3000 7");
  ASSERT_TRUE(t.manager.disconnect("cli"));
}

// A record reached through another process's bridge, as the client's Zenoh connect builds it.
std::shared_ptr<client::ClientDevice> bridged(std::string sn, std::string protocol, bool no_takeover) {
  // The fake backend does no device work; what the tests vary is the metadata, from which the
  // manager chooses a watcher.
  client::ClientDevice::Parts parts;
  parts.backend = client::CustomBackend{std::make_shared<client::test::FakeBackend>()};
  parts.alias = "cli";
  parts.serial_number = sn;
  parts.endpoint = client::DeviceEndpoint{"zenoh://" + sn, sn, std::nullopt, client::DeviceTransport::Zenoh, 0};
  client::DeviceInfo info;
  info.sn = sn;
  info.firmware_version = "2.8.0";
  // The protocol name travels in the model field; "other-proto" here is what turns the takeover
  // watcher into the disconnect-only one.
  info.model = std::move(protocol);
  parts.device_info = std::move(info);
  parts.zenoh_default_port = no_takeover;
  return std::make_shared<client::ClientDevice>(std::move(parts));
}

TEST(SdkManagerSharing, TheWatcherOfABridgedConnectionFollowsAttachNoTakeoverSharingAndProtocol) {
  struct Case {
    std::string name;
    bool attach_only;
    bool share;
    bool no_takeover;
    std::string protocol;
    std::vector<std::string> watchers;
    std::vector<std::string> entries;
  };
  // The fourth row is the only one that earns a takeover watcher and a node token. Each other row
  // differs from it in a single field, so each shows one condition that is enough to prevent the
  // takeover. With sharing off there is no watcher at all.
  const std::vector<Case> cases = {
      {"attach only", true, true, false, "zarn-proto", {"disconnect-only cli"}, {"watcher:cli"}},
      {"no takeover", false, true, true, "zarn-proto", {"disconnect-only cli"}, {"watcher:cli"}},
      {"sharing off", false, false, false, "zarn-proto", {}, {}},
      {"the protocol", false, true, false, "zarn-proto", {"takeover cli 3000 7"}, {"sharing:cli", "watcher:cli"}},
      {"another protocol", false, true, false, "other-proto", {"disconnect-only cli"}, {"watcher:cli"}},
  };
  for (const auto& c : cases) {
    // The scan lists the device as shared, so every case connects to that entry through the bridge.
    client::DeviceManager client;
    // Fresh routes and a fresh manager for each row, so the recorded watchers and entries belong
    // to that row alone.
    auto routes = std::make_shared<FakeRoutes>();
    routes->shared.record = bridged("ZH2K0008", c.protocol, c.no_takeover);
    SdkManager manager(SdkManagerOptions{
        .client = &client,
        .scan = [] { return std::vector<client::DiscoveryRecord>{
                         {"zenoh://ZH2K0008", "ZH2K0008", std::nullopt, client::TransportKind::Zenoh, {}}}; },
        .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
        .shared_routes = routes,
        .users = nullptr,
        .background = nullptr});
    SdkConnectOptions o = quick();
    o.attach_only = c.attach_only;
    o.share_via_zenoh = c.share;
    auto dev = manager.connect_target(ConnectTarget::by_sn("ZH2K0008"), "cli", o);
    ASSERT_TRUE(dev.has_value()) << c.name << ": " << dev.error().to_string();
    EXPECT_EQ(routes->watchers, c.watchers) << c.name;
    EXPECT_EQ(manager.background_entries(), c.entries) << c.name;
    ASSERT_TRUE(manager.disconnect("cli")) << c.name;
    EXPECT_TRUE(manager.background_entries().empty()) << c.name;
  }
}

}  // namespace
}  // namespace shared_routes_test
}  // namespace zarn::sdk::test
