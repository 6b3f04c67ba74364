// Virtual subscriptions of a glove over fake handlers: dependency chains and their reference counts, the workers,
// optional and read-once dependencies, failed creations and typed refusals (the hub over a table of its own:
// virtual_table_test.cpp).

#include <gtest/gtest.h>

#include <thread>

#include "subscription_hub/fake_handlers.hpp"
#include "zarn/core/schemas/registry.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk {
namespace virtual_test {  // its own names in the unity unit it shares
namespace {

using test::Bytes;
using test::hub::eventually;
using test::FakeHandlers;
using test::FakeHubClient;
using test::next;
namespace log = rt::log;
namespace schemas = core::schemas;
using H = VirtualHandler;
constexpr std::string_view kHub = "zarn_sdk::subscription_hub";

// A glove with the device resources its virtual table reads.
struct VirtualGlove {
  // Declared before the hub, so the fakes outlive this struct's reference to the hub that uses
  // them.
  FakeHandlers handlers;
  std::shared_ptr<SubscriptionHub> hub;
  std::shared_ptr<FakeHubClient> client = std::make_shared<FakeHubClient>();
  std::string sn;

  explicit VirtualGlove(std::string name, HubOptions (*)(FakeHandlers&) = nullptr) : sn(std::move(name)) {
    hub = SubscriptionHub::create(handlers.options());
    attach(*hub, sn, client);
  }
  // The client answers for emf_spatial_calib_data, but the resource list below leaves it out. This
  // lets the tests show that the list, not the client, decides whether an optional dependency is
  // read.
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
  // Takes the schema id and name from T, as a typed subscriber would. The id is dereferenced
  // unchecked, so T must be a type that has one.
  template <class T>
  std::expected<HubSubscription, SdkError> typed(std::string_view resource) {
    return hub->subscribe_virtual(sn, resource, client, *schemas::schema_id_of<T>(), schemas::qualified_name<T>());
  }
  // Empty when there is no entry, which the tests use to tell "gone" from a count.
  std::optional<std::uint64_t> count(std::string_view resource) const { return hub->virtual_ref_count(sn, resource); }
};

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
  VirtualGlove g("CHAIN001");
  log::Capture cap;
  auto sub = g.typed<schemas::HandSkeleton>("hand_skeleton");
  ASSERT_TRUE(sub.has_value()) << sub.error().to_string();
  // Dependencies are created before what needs them. Asking for hand_skeleton first needs
  // hand_joint_angles, which needs emf_poses, which reads the device stream emf_raw_data.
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

  // The fake handlers pass frames on unchanged, so the same two bytes at the far end show that the
  // three stages are linked.
  g.client->publish("emf_raw_data", {4, 2});
  EXPECT_EQ(next(sub->receiver), (Bytes{4, 2})) << "through the three handlers";

  // Leaves only the records of the release for the next comparison.
  cap.clear();
  g.hub->release_subscription(g.sn, "hand_skeleton", sub->stale.get());
  // The release runs from the consumer down: each entry gives up its dependency only as it is
  // cleaned up itself, so no stage loses its input while something above it still exists.
  EXPECT_EQ(order_of(cap, {"Cleaning up virtual subscription for 'hand_skeleton'",
                           "Cleaning up virtual subscription for 'hand_joint_angles'",
                           "Cleaning up virtual subscription for 'emf_poses'",
                           "Cleaning up subscription for topic 'emf_raw_data'"}),
            (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "emf_raw_data"));
  // The cancel may reach the client after the release has returned, so it is polled.
  EXPECT_TRUE(eventually([&] { return g.client->cancelled() == 1; }));
}

TEST(HubVirtual, UnregisteringSweepsTheWholeChainWhateverTheCounts) {
  VirtualGlove g("SWEEP001");
  auto sub = g.typed<schemas::HandSkeleton>("hand_skeleton");
  ASSERT_TRUE(sub);
  // The handle still owns a reference while the device is unregistered, so the sweep can't rely on
  // counts falling to zero.
  Subscription<schemas::HandSkeleton> handle("hand_skeleton", g.sn, g.hub, std::move(*sub), 0);
  g.hub->unregister_device(g.sn);
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "emf_raw_data"));
  EXPECT_TRUE(eventually([&] { return g.client->cancelled() == 1; }));
  // The end must show as a disconnect, not as NoData, or a polling holder would wait forever.
  EXPECT_EQ(handle.try_recv(), std::unexpected(SdkError::disconnected()));
  handle.release();  // finds nothing
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
}

TEST(HubVirtual, HubTasksRunOnTheHubsOwnNamedWorkers) {
  // block_on runs the coroutine on the hub's runtime and hands back the name of the thread that
  // executed it.
  auto name = hub_runtime_handle()->block_on([]() -> asio::awaitable<std::string> {
    co_return rt::current_thread_name();
  }());
  // Linux keeps at most 15 characters of a thread name, so the longer name is cut after "hu".
  EXPECT_EQ(name, "subscription-hu");
}

TEST(HubVirtual, OptionalDependenciesAreReadOnlyWhenListed) {
  VirtualGlove g("OPTION01");
  // Replaces the list set by attach(), now with the optional resource in it. It must happen before
  // the subscribe, since the list is consulted when the entry is created.
  g.hub->set_real_resources(g.sn, {"emf_raw_data", "emf_calib_data", "hand_side", "emf_spatial_calib_data"});
  auto sub = g.typed<schemas::EmfPoseArray>("emf_poses");
  ASSERT_TRUE(sub);
  EXPECT_EQ(g.handlers.calls().at(0).inputs.at("emf_spatial_calib_data"), Bytes{3});
}

TEST(HubVirtual, AResourceReadOnlyOnceGetsAClosedStreamInputAndIsShared) {
  VirtualGlove g("STATIC01");
  auto a = g.typed<schemas::FrameTransforms>("tf_static");
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = g.typed<schemas::FrameTransforms>("tf_static");
  ASSERT_TRUE(b);
  EXPECT_EQ(g.count("tf_static"), 2u);
  ASSERT_EQ(g.handlers.calls().size(), 1u) << "a second subscribe creates no second handler";
  // With no streamed dependency there is nothing to forward, so the handler gets an input that is
  // already closed and works from the values read at creation.
  EXPECT_TRUE(g.handlers.calls()[0].input_closed);
  EXPECT_EQ(g.handlers.calls()[0].inputs.at("hand_side"), (Bytes{'l', 'e', 'f', 't'}));
  // Read through the second subscriber, which joined an existing entry and still receives the
  // value.
  EXPECT_EQ(next(b->receiver), (Bytes{'l', 'e', 'f', 't'}));
}

TEST(HubVirtual, TheFirstStreamedDependencyIsTheInputTheOthersAreHeldAndCounted) {
  VirtualGlove g("HELD0001");
  auto sub = g.typed<schemas::TactileResidual>("tactile_residual");  // tactile, hand_joint_angles
  ASSERT_TRUE(sub) << sub.error().to_string();
  EXPECT_EQ(g.hub->real_ref_count(g.sn, "tactile"), 1u);
  EXPECT_EQ(g.count("hand_joint_angles"), 1u);
  g.client->publish("tactile", {9});
  EXPECT_EQ(next(sub->receiver), Bytes{9});
  // Dropping the one reference also unwinds the held hand_joint_angles and the emf_poses beneath
  // it, so the entry count falls to 0 and not just by one.
  g.hub->release_subscription(g.sn, "tactile_residual", sub->stale.get());
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "tactile"));
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
}

TEST(HubVirtual, AFailedCreationRestoresEveryCount) {
  VirtualGlove g("RESTORE1");
  // Taken before the failure is set up, so the chain built next shares an entry that somebody else
  // owns and must survive the rollback.
  auto held = g.typed<schemas::EmfPoseArray>("emf_poses");
  ASSERT_TRUE(held);
  g.handlers.fail(H::HandSkeleton);
  auto sub = g.typed<schemas::HandSkeleton>("hand_skeleton");
  EXPECT_EQ(sub.error(), SdkError::algorithm_error("handler refused"));
  // The attempt adds its own reference to emf_poses through hand_joint_angles and must give back
  // exactly that one. Too few would leak the entry; too many would end the holder's stream.
  EXPECT_EQ(g.count("emf_poses"), 1u) << "back to the holder's own reference";
  EXPECT_FALSE(g.count("hand_joint_angles"));
  EXPECT_FALSE(g.count("hand_skeleton"));
  // The emf_poses entry holds one reference to the device stream however many subscribers it has
  // itself, so this stays at 1.
  EXPECT_EQ(g.hub->real_ref_count(g.sn, "emf_raw_data"), 1u);

  // Here the second dependency fails after the first has been acquired, so the imu_data/palm entry
  // and its raw stream have to be undone.
  g.client->fail_get("hand_side");
  auto tf = g.typed<schemas::FrameTransforms>("tf");  // imu_data/palm (from imu_raw/palm), then hand_side
  EXPECT_EQ(tf.error(), SdkError(client::ClientError::of(client::ClientError::Kind::OperationTimeout)));
  EXPECT_FALSE(g.count("imu_data/palm"));
  EXPECT_FALSE(g.hub->real_ref_count(g.sn, "imu_raw/palm"));
  // The one entry left is the emf_poses still held from the start.
  EXPECT_EQ(g.hub->virtual_entry_count(), 1u);
}

TEST(HubVirtual, TypedRefusals) {
  VirtualGlove g("REFUSE01");
  struct Case {
    const char* name;
    std::expected<HubSubscription, SdkError> got;
    SdkError want;
  };
  // The message gives the expected type by its short name but the received one by its qualified
  // name.
  const std::string imu = "zarn_core::schemas::generated::imu_data::ImuData";
  // The subscribes run while this array is being built. The two hand_model_content rows fix the
  // order of the checks: the type is compared first, and only a matching type gets as far as "not
  // subscribable". The last row shows that an unknown device is reported even though its type name
  // "x" matches nothing.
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
  // A refusal must come before anything is created or opened, so five of them leave no trace.
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
  EXPECT_EQ(g.client->opened(), 0);
}

}  // namespace
}  // namespace virtual_test
}  // namespace zarn::sdk
