// Virtual subscriptions over fake handlers: dependency chains and their reference counts, the failures and
// their texts, concurrent creation, and the end of an entry whose handler stops.

#include <gtest/gtest.h>

#include <thread>

#include "subscription_hub/fake_handlers.hpp"
#include "zarn/core/schemas/registry.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk {
namespace {

using test::Bytes;
using test::eventually;
using test::FakeHandlers;
using test::FakeHubClient;
namespace log = rt::log;
namespace schemas = core::schemas;
using H = VirtualHandler;
constexpr std::string_view kHub = "zarn_sdk::subscription_hub";

// A glove with the device resources its virtual table reads.
struct Glove {
  FakeHandlers handlers;
  std::shared_ptr<SubscriptionHub> hub;
  std::shared_ptr<FakeHubClient> client = std::make_shared<FakeHubClient>();
  std::string sn;

  explicit Glove(std::string name, HubOptions (*)(FakeHandlers&) = nullptr) : sn(std::move(name)) {
    hub = SubscriptionHub::create(handlers.options());
    attach(*hub, sn, client);
  }
  static void attach(SubscriptionHub& hub, const std::string& sn, const std::shared_ptr<FakeHubClient>& client,
                     std::string side = "left") {
    client->add_topic("emf_raw_data", 260);
    client->add_topic("imu_raw/palm", 261);
    client->add_topic("tactile", 256);
    client->add_value("emf_calib_data", {1, 2});
    client->add_value("emf_spatial_calib_data", {3});
    client->add_value("hand_side", Bytes(side.begin(), side.end()));
    hub.register_device(sn, 1, param_store_new_userless(sn, 1));
    hub.set_device(sn, client);
    hub.set_real_topics(sn, {"emf_raw_data", "imu_raw/palm", "tactile"});
    hub.set_real_resources(sn, {"emf_raw_data", "imu_raw/palm", "tactile", "emf_calib_data", "hand_side"});
  }
  template <class T>
  std::expected<HubSubscription, SdkError> typed(std::string_view resource) {
    return hub->subscribe_virtual(sn, resource, client, *schemas::schema_id_of<T>(), schemas::qualified_name<T>());
  }
  std::optional<std::uint64_t> count(std::string_view resource) const { return hub->virtual_ref_count(sn, resource); }
};

std::optional<Bytes> next(rt::broadcast::Receiver<HubMessage>& rx) {
  for (int i = 0; i < 5000; ++i) {
    if (auto r = rx.try_recv()) {
      if (*r) return ***r;
      if (r->error().is_closed()) return std::nullopt;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// The order in which records containing one of `texts` were written, as indices into `texts`.
std::vector<std::size_t> order_of(const log::Capture& cap, const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  for (const auto& r : cap.records()) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (r.message.find(texts[i]) != std::string::npos) out.push_back(i);
    }
  }
  return out;
}

TEST(HubVirtual, AChainIsCreatedInOrderAndReleasedInReverseWithExactCounts) {
  Glove g("CHAIN001");
  log::Capture cap;
  auto sub = g.typed<schemas::HandSkeleton>("hand_skeleton");
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  EXPECT_EQ(order_of(cap, {"Created virtual subscription for 'emf_poses'",
                           "Created virtual subscription for 'hand_joint_angles'",
                           "Created virtual subscription for 'hand_skeleton'"}),
            (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(g.count("emf_poses"), 1u);
  EXPECT_EQ(g.count("hand_joint_angles"), 1u);
  EXPECT_EQ(g.count("hand_skeleton"), 1u);
  EXPECT_EQ(g.hub->real_ref_count(g.sn, "emf_raw_data"), 1u);
  EXPECT_EQ(g.client->opened(), 1);

  const auto calls = g.handlers.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].handler, H::EmfPoses);
  EXPECT_EQ(calls[0].inputs.at("emf_calib_data"), (Bytes{1, 2})) << "a plain dependency is read once";
  EXPECT_FALSE(calls[0].inputs.contains("emf_spatial_calib_data"))
      << "an optional dependency the device does not list is skipped";
  EXPECT_EQ(calls[2].handler, H::HandSkeleton);

  g.client->publish("emf_raw_data", {4, 2});
  EXPECT_EQ(next(sub->receiver), (Bytes{4, 2})) << "through the three handlers";

  cap.clear();
  g.hub->release_subscription(g.sn, "hand_skeleton", sub->stale.get());
  EXPECT_EQ(order_of(cap, {"Cleaning up virtual subscription for 'hand_skeleton'",
                           "Cleaning up virtual subscription for 'hand_joint_angles'",
                           "Cleaning up virtual subscription for 'emf_poses'",
                           "Cleaning up subscription for topic 'emf_raw_data'"}),
            (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "emf_raw_data"));
  EXPECT_TRUE(eventually([&] { return g.client->cancelled() == 1; }));
}

TEST(HubVirtual, UnregisteringSweepsTheWholeChainWhateverTheCounts) {
  Glove g("SWEEP001");
  auto sub = g.typed<schemas::HandSkeleton>("hand_skeleton");
  ASSERT_TRUE(sub);
  Subscription<schemas::HandSkeleton> handle("hand_skeleton", g.sn, g.hub, std::move(*sub), 0);
  g.hub->unregister_device(g.sn);
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "emf_raw_data"));
  EXPECT_TRUE(eventually([&] { return g.client->cancelled() == 1; }));
  EXPECT_EQ(handle.try_recv(), std::unexpected(SdkError::disconnected()));
  handle.release();  // finds nothing
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
}

TEST(HubVirtual, HubTasksRunOnTheHubsOwnNamedWorkers) {
  auto name = hub_runtime_handle()->block_on([]() -> asio::awaitable<std::string> {
    co_return rt::current_thread_name();
  }());
  EXPECT_EQ(name, "subscription-hu");
}

TEST(HubVirtual, OptionalDependenciesAreReadOnlyWhenListed) {
  Glove g("OPTION01");
  g.hub->set_real_resources(g.sn, {"emf_raw_data", "emf_calib_data", "hand_side", "emf_spatial_calib_data"});
  auto sub = g.typed<schemas::EmfPoseArray>("emf_poses");
  ASSERT_TRUE(sub);
  EXPECT_EQ(g.handlers.calls().at(0).inputs.at("emf_spatial_calib_data"), Bytes{3});
}

TEST(HubVirtual, AResourceReadOnlyOnceGetsAClosedStreamInputAndIsShared) {
  Glove g("STATIC01");
  auto a = g.typed<schemas::FrameTransforms>("tf_static");
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = g.typed<schemas::FrameTransforms>("tf_static");
  ASSERT_TRUE(b);
  EXPECT_EQ(g.count("tf_static"), 2u);
  ASSERT_EQ(g.handlers.calls().size(), 1u) << "a second subscribe creates no second handler";
  EXPECT_TRUE(g.handlers.calls()[0].input_closed);
  EXPECT_EQ(g.handlers.calls()[0].inputs.at("hand_side"), (Bytes{'l', 'e', 'f', 't'}));
  EXPECT_EQ(next(b->receiver), (Bytes{'l', 'e', 'f', 't'}));
}

TEST(HubVirtual, TheFirstStreamedDependencyIsTheInputTheOthersAreHeldAndCounted) {
  Glove g("HELD0001");
  auto sub = g.typed<schemas::TactileResidual>("tactile_residual");  // tactile, hand_joint_angles
  ASSERT_TRUE(sub) << sub.error().to_string();
  EXPECT_EQ(g.hub->real_ref_count(g.sn, "tactile"), 1u);
  EXPECT_EQ(g.count("hand_joint_angles"), 1u);
  g.client->publish("tactile", {9});
  EXPECT_EQ(next(sub->receiver), Bytes{9});
  g.hub->release_subscription(g.sn, "tactile_residual", sub->stale.get());
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "tactile"));
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
}

TEST(HubVirtual, AFailedCreationRestoresEveryCount) {
  Glove g("RESTORE1");
  auto held = g.typed<schemas::EmfPoseArray>("emf_poses");
  ASSERT_TRUE(held);
  g.handlers.fail(H::HandSkeleton);
  auto sub = g.typed<schemas::HandSkeleton>("hand_skeleton");
  EXPECT_EQ(sub.error(), SdkError::algorithm_error("handler refused"));
  EXPECT_EQ(g.count("emf_poses"), 1u) << "back to the holder's own reference";
  EXPECT_FALSE(g.count("hand_joint_angles"));
  EXPECT_FALSE(g.count("hand_skeleton"));
  EXPECT_EQ(g.hub->real_ref_count(g.sn, "emf_raw_data"), 1u);

  g.client->fail_get("hand_side");
  auto tf = g.typed<schemas::FrameTransforms>("tf");  // imu_data/palm (from imu_raw/palm), then hand_side
  EXPECT_EQ(tf.error(), SdkError(client::ClientError::of(client::ClientError::Kind::OperationTimeout)));
  EXPECT_FALSE(g.count("imu_data/palm"));
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "imu_raw/palm"));
  EXPECT_EQ(g.hub->virtual_entry_count(), 1u);
}

TEST(HubVirtual, TypedRefusals) {
  Glove g("REFUSE01");
  struct Case {
    const char* name;
    std::expected<HubSubscription, SdkError> got;
    SdkError want;
  };
  const std::string imu = "zarn_core::schemas::generated::imu_data::ImuData";
  const Case cases[] = {
      {"wrong type", g.typed<schemas::ImuData>("emf_poses"),
       SdkError::internal("Type mismatch for 'emf_poses': expected EmfPoseArray, got " + imu)},
      {"a parameter with its own type", g.typed<std::string>("hand_model_content"),
       SdkError::internal("Virtual resource 'hand_model_content' is not subscribable")},
      {"a parameter with another type", g.typed<std::uint8_t>("hand_model_content"),
       SdkError::internal("Type mismatch for 'hand_model_content': expected String, got u8")},
      {"a real topic's name", g.typed<schemas::EmfRawData>("emf_raw_data"), SdkError::path_not_found("emf_raw_data")},
      {"an unregistered device",
       g.hub->subscribe_virtual("NOBODY", "emf_poses", g.client, 0x8001, "x"),
       SdkError::internal("Device 'NOBODY' not registered")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, std::unexpected(c.want)) << c.name;
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
  EXPECT_EQ(g.client->opened(), 0);
}

// A table of the test's own (device type 200).
constexpr std::array<std::string_view, 1> kRaw{"raw1"};
constexpr std::array<std::string_view, 4> kTwo{"raw1", "raw2", "p", "val"};
constexpr std::array<std::string_view, 1> kCycB{"cyc_b"};
constexpr std::array<std::string_view, 1> kCycA{"cyc_a"};
constexpr std::array<std::string_view, 1> kV{"V"};
constexpr std::array<std::string_view, 1> kR{"R"};
constexpr std::array<std::string_view, 1> kNothing{"nothing"};
constexpr std::array<std::string_view, 2> kRealAndVirtual{"raw1", "val2"};
constexpr std::array<ResourceAccess, 1> kSub{ResourceAccess::Subscribe};
constexpr std::array<ResourceAccess, 2> kGetSet{ResourceAccess::Get, ResourceAccess::Set};
constexpr std::array<ResourceAccess, 1> kGet{ResourceAccess::Get};
constexpr std::array<ResourceAccess, 3> kGetSetSub{ResourceAccess::Get, ResourceAccess::Set, ResourceAccess::Subscribe};

constexpr VirtualResourceDef row(std::string_view name, std::span<const std::string_view> deps, bool internal = false,
                                 bool handler = true) {
  return {.name = name,
          .dependencies = deps,
          .access = kSub,
          .handler = handler ? std::optional<VirtualHandler>(H::Example) : std::nullopt,
          .schema_id = 0x8004,
          .internal = internal};
}

constexpr VirtualResourceDef kFixture[] = {
    {.name = "p", .access = kGetSet, .schema_id = 10},
    {.name = "getter", .access = kGet, .schema_id = 10},
    {.name = "gss", .access = kGetSetSub, .handler = H::Example, .schema_id = 10},
    row("s1", kRaw),
    row("two", kTwo),
    row("cyc_a", kCycB),
    row("cyc_b", kCycA),
    row("R", kV),
    row("V", kR),
    row("needs_missing", kNothing),
    row("nohandler", kRaw, false, false),
    row("hidden", kRaw, true),
    row("shortcut", kRealAndVirtual),
    row("val2", kNothing),  // also a real resource of the device
};

struct FixtureDevice {
  FakeHandlers handlers;
  std::shared_ptr<SubscriptionHub> hub;
  std::shared_ptr<FakeHubClient> client = std::make_shared<FakeHubClient>();
  std::string sn = "FIXTURE1";
  FixtureDevice() {
    hub = SubscriptionHub::create(handlers.options([](std::uint8_t type) {
      return type == 200 ? std::span<const VirtualResourceDef>(kFixture) : virtual_resources_for_device_type(type);
    }));
    client->add_topic("raw1");
    client->add_topic("raw2");
    client->add_value("val", {5, 5});
    auto store = param_store_new_userless(sn, 200);
    (void)store->set("p", ParamValue(1.5));
    hub->register_device(sn, 200, store);
    hub->set_device(sn, client);
    hub->set_real_topics(sn, {"raw1", "raw2"});
    hub->set_real_resources(sn, {"raw1", "raw2", "val", "val2"});
  }
  std::expected<HubSubscription, SdkError> typed(std::string_view r) {
    return hub->subscribe_virtual(sn, r, client, 0x8004, "FrameTransforms");
  }
};

TEST(HubVirtual, DependenciesOfEveryKindReachTheHandler) {
  FixtureDevice d;
  auto sub = d.typed("two");
  ASSERT_TRUE(sub) << sub.error().to_string();
  const auto call = d.handlers.calls().at(0);
  EXPECT_EQ(call.inputs.at("p"), (Bytes{'1', '.', '5'})) << "a virtual parameter as TOML text";
  EXPECT_EQ(call.inputs.at("val"), (Bytes{5, 5}));
  EXPECT_EQ(d.hub->real_ref_count(d.sn, "raw1"), 1u);
  EXPECT_EQ(d.hub->real_ref_count(d.sn, "raw2"), 1u) << "held for the entry's lifetime";
  d.client->publish("raw2", {2});
  d.client->publish("raw1", {1});
  EXPECT_EQ(next(sub->receiver), Bytes{1}) << "only the first streamed dependency feeds the handler";
  d.hub->release_subscription(d.sn, "two", sub->stale.get());
  EXPECT_FALSE(d.hub->real_ref_count(d.sn, "raw2"));
}

TEST(HubVirtual, CreationFailuresAndTheirTexts) {
  FixtureDevice d;
  auto cyc = d.hub->subscribe_virtual_untyped(d.sn, "cyc_a", d.client);
  EXPECT_EQ(cyc, std::unexpected(SdkError::internal("Circular dependency detected: 'cyc_a' depends on itself")));
  auto r = d.typed("R");
  EXPECT_EQ(r, std::unexpected(SdkError::internal("Circular dependency detected: 'V' depends on itself")))
      << "the typed resource is on no path of its own";
  EXPECT_EQ(d.typed("needs_missing"), std::unexpected(SdkError::dependency_not_met("needs_missing", "nothing")));
  EXPECT_EQ(d.typed("nohandler"), std::unexpected(SdkError::internal("No handler for virtual resource 'nohandler'")));
  EXPECT_EQ(d.typed("missing"), std::unexpected(SdkError::path_not_found("missing")));
  EXPECT_EQ(d.hub->virtual_entry_count(), 0u);
  EXPECT_EQ(d.client->opened(), 0) << "nothing was subscribed";
}

TEST(HubVirtual, ConcurrentCreatorsMakeOneHandler) {
  FixtureDevice d;
  d.handlers.slow(std::chrono::milliseconds(50));
  log::Capture cap;
  std::optional<std::expected<HubSubscription, SdkError>> a, b;
  std::thread ta([&] { a = d.typed("s1"); });
  std::thread tb([&] { b = d.typed("s1"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  EXPECT_EQ(d.handlers.calls().size(), 1u);
  EXPECT_EQ(d.hub->virtual_ref_count(d.sn, "s1"), 2u);
  EXPECT_EQ(cap.count(log::Level::Debug, kHub, "(ref_count=2, after lock)"), 1u);
}

TEST(HubVirtual, AnEntryGoesWhenItsHandlerEndsAndItsHoldersSeeTheEnd) {
  FixtureDevice d;
  auto sub = d.typed("s1");
  ASSERT_TRUE(sub);
  Subscription<std::uint8_t> handle("s1", d.sn, d.hub, std::move(*sub), 0);
  d.handlers.end_all();
  EXPECT_EQ(handle.blocking_recv(), std::unexpected(SdkError::disconnected()));
  EXPECT_TRUE(eventually([&] { return !d.hub->virtual_ref_count(d.sn, "s1"); }));
  EXPECT_TRUE(eventually([&] { return !d.hub->real_ref_count(d.sn, "raw1"); })) << "its upstream was given back";
  handle.release();
}

TEST(HubVirtual, ReleasesOfKeysWithoutEntries) {
  FixtureDevice d;
  log::Capture cap;
  d.hub->release_virtual(d.sn, "s1");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kHub,
                           "release_virtual: no active subscription for 's1' on device 'FIXTURE1' (nor under __global__)"));
  auto sub = d.typed("s1");
  ASSERT_TRUE(sub);
  d.hub->release_subscription(d.sn, "s1");
  d.hub->release_subscription(d.sn, "s1");
  EXPECT_EQ(d.hub->virtual_entry_count(), 0u);
  EXPECT_FALSE(d.hub->real_ref_count(d.sn, "raw1"));
}

TEST(HubRegistry, VirtualQueries) {
  FixtureDevice d;
  log::Capture cap;
  std::vector<std::string> topics;
  for (const auto& t : d.hub->available_virtual_topics(d.sn, false)) topics.push_back(t.name);
  EXPECT_EQ(topics, (std::vector<std::string>{"gss", "s1", "two", "nohandler", "shortcut"}))
      << "no cycle, no unmet dependency, no internal row; a real resource stands for a virtual one";
  EXPECT_TRUE(cap.contains(log::Level::Debug, kHub,
                           "virtual topic 'cyc_a' unavailable: dependency check failed (deps=[\"cyc_b\"], "
                           "real=[\"raw1\", \"raw2\", \"val\", \"val2\"])"));
  std::vector<std::string> with_internal;
  for (const auto& t : d.hub->available_virtual_topics(d.sn, true)) with_internal.push_back(t.name);
  EXPECT_NE(std::find(with_internal.begin(), with_internal.end(), "hidden"), with_internal.end());
  std::vector<std::string> resources;
  for (const auto& r : d.hub->available_virtual_resources(d.sn, false)) resources.push_back(r.name);
  EXPECT_EQ(resources, (std::vector<std::string>{"p", "getter", "gss", "s1", "two", "nohandler", "shortcut"}));
  EXPECT_TRUE(d.hub->available_virtual_topics("NOBODY", false).empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kHub, "available_virtual_topics: device 'NOBODY' not registered"));

  EXPECT_TRUE(d.hub->is_virtual_param(200, "p"));
  EXPECT_TRUE(d.hub->is_virtual_param(200, "getter"));
  EXPECT_FALSE(d.hub->is_virtual_param(200, "gss")) << "get, set and subscribe is no parameter";
  EXPECT_FALSE(d.hub->is_virtual_param(200, "nope"));
  EXPECT_TRUE(d.hub->is_virtual_resource(d.sn, "p"));
  EXPECT_FALSE(d.hub->is_virtual_resource("NOBODY", "p"));
  EXPECT_EQ(d.hub->virtual_resource_schema_id(d.sn, "p"), 10);
  EXPECT_FALSE(d.hub->virtual_resource_schema_id(d.sn, "nope"));
  EXPECT_FALSE(d.hub->virtual_resource_defined(3, "joint_states"));
  EXPECT_EQ(d.hub->registered_device_type("NOBODY"), std::unexpected(SdkError::internal("Device 'NOBODY' not registered")));
  EXPECT_TRUE(cap.contains(log::Level::Error, kHub, "device routing lookup: device 'NOBODY' not registered"));
}

TEST(HubRegistry, RegistrationReplacesAndTheSettersWarnForUnknownNames) {
  FixtureDevice d;
  log::Capture cap;
  d.hub->set_device("NOBODY", d.client);
  d.hub->set_real_topics("NOBODY", {});
  d.hub->set_real_resources("NOBODY", {});
  for (const char* what : {"set_device", "set_real_topics", "set_real_resources"}) {
    EXPECT_TRUE(cap.contains(log::Level::Warn, kHub, std::string(what) + ": device 'NOBODY' not registered")) << what;
  }
  auto s = d.typed("s1");
  ASSERT_TRUE(s);
  d.hub->register_device(d.sn, 200, nullptr);
  EXPECT_TRUE(d.hub->available_virtual_topics(d.sn, false).size() < 6u) << "the sets are empty again";
  EXPECT_EQ(d.hub->virtual_ref_count(d.sn, "s1"), 1u) << "subscriptions stay";
}

TEST(HubRegistry, HandModelCachesOfOneUserAreInvalidated) {
  auto hub = SubscriptionHub::create();
  auto ann = param_store_new_empty("ANN00001", "ann", 1);
  auto bob = param_store_new_empty("BOB00001", "bob", 1);
  hub->register_device("ANN00001", 1, ann);
  hub->register_device("BOB00001", 1, bob);
  log::Capture cap;
  hub->mark_user_hand_urdf_updated("ann", Handedness::Right);
  EXPECT_EQ(ann->hand_model_change_counter(), 1u);
  EXPECT_EQ(bob->hand_model_change_counter(), 0u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kHub,
                           "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='ann', sn='ANN00001', "
                           "slot=Right)"));
  hub->mark_user_hand_urdf_updated("carl", Handedness::Left);
  EXPECT_EQ(ann->hand_model_change_counter(), 1u);
}

}  // namespace
}  // namespace zarn::sdk
