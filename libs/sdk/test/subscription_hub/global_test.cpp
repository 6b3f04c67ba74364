// Global virtual subscriptions merged over two fake gloves, and a device's own contribution.

#include <gtest/gtest.h>

#include <thread>

#include "subscription_hub/fake_handlers.hpp"
#include "zarn/core/schemas/registry.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk {
namespace global_test {  // its own names in the unity unit it shares
namespace {

using test::Bytes;
using test::hub::eventually;
using test::FakeHandlers;
using test::FakeHubClient;
namespace log = rt::log;
namespace schemas = core::schemas;
constexpr std::string_view kGlobalHubTarget = "zarn_sdk::subscription_hub";
// Schema id passed for `tf` and `tf_static`. TypedRefusals passes 256 for `tf_static` instead to
// provoke the type mismatch.
constexpr std::uint16_t kFrameTransforms = 0x8004;

// Two registered devices behind one hub, each with its own fake client. Members initialise in
// declaration order, so `handlers` has to stay above `hub`, whose initialiser calls
// handlers.options().
struct TwoGloves {
  FakeHandlers handlers;
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create(handlers.options());
  std::shared_ptr<FakeHubClient> left = std::make_shared<FakeHubClient>();
  std::shared_ptr<FakeHubClient> right = std::make_shared<FakeHubClient>();

  // With `right_has_client` false the right glove is still registered and still lists its topics
  // and resources. The hub therefore finds it as a candidate for `tf_static` but has no client to
  // open streams with.
  explicit TwoGloves(bool right_has_client = true) {
    add("GLOVEL01", left, "left", true);
    add("GLOVER01", right, "right", right_has_client);
  }
  // Fills the fake client first and then tells the hub about the device. What the client serves
  // and what the hub is told are set separately, so a name added to one list must be added to the
  // other by hand.
  void add(const std::string& sn, const std::shared_ptr<FakeHubClient>& c, std::string side, bool with_client) {
    c->add_topic("imu_raw/palm", 261);
    // The side's own characters become the GET value, and the merge test expects exactly these
    // bytes out of `tf_static`. Different text per glove is what lets a test tell the two members'
    // messages apart.
    c->add_value("hand_side", Bytes(side.begin(), side.end()));
    hub->register_device(sn, 1, param_store_new_userless(sn, 1));
    if (with_client) hub->set_device(sn, c);
    hub->set_real_topics(sn, {"imu_raw/palm"});
    // `hand_side` is listed as a resource but not as a topic, because it is read by GET. Making
    // that GET fail is how the tests below make one glove's per-device subscription fail.
    hub->set_real_resources(sn, {"imu_raw/palm", "hand_side"});
  }
  // The default id and name are the pair that `tf_static` accepts; tests of refusals override
  // them.
  std::expected<HubSubscription, SdkError> global(std::string_view r, std::uint16_t id = kFrameTransforms,
                                                  std::string_view name = "FrameTransforms") {
    return hub->subscribe_virtual_global_typed(r, id, name);
  }
};

// Collects until `want` different payloads were seen or ten seconds have passed. Repeats collapse
// in the set and arrival order is lost, so callers can compare merged output without knowing which
// member sends first. An empty channel and a receive error are both waited out, and on timeout the
// smaller set is returned, so the caller's comparison fails instead of hanging.
std::set<Bytes> distinct_messages(rt::broadcast::Receiver<HubMessage>& rx, std::size_t want) {
  std::set<Bytes> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.size() < want && std::chrono::steady_clock::now() < end) {
    if (auto r = rx.try_recv(); r && *r) {
      // Three layers are unwrapped here: the optional (something arrived), the expected (it is a
      // message and not an error) and the shared pointer to the bytes. The condition above has
      // checked the first two.
      seen.insert(***r);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return seen;
}

TEST(HubGlobal, TwoGlovesAreMergedIntoOneStream) {
  TwoGloves g;
  log::Capture cap;
  auto a = g.global("tf_static");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(cap.contains(log::Level::Debug, kGlobalHubTarget,
                           "subscribe_virtual_global: found 2 device(s) for global resource 'tf_static': "
                           "[\"GLOVEL01\", \"GLOVER01\"]"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kGlobalHubTarget, "Created global virtual subscription for 'tf_static' (merged 2 device(s))"));
  // Nobody subscribed to the gloves directly, so the single reference on each member entry is the
  // one the merged entry holds.
  EXPECT_EQ(g.hub->virtual_ref_count("GLOVEL01", "tf_static"), 1u);
  EXPECT_EQ(g.hub->virtual_ref_count("GLOVER01", "tf_static"), 1u);
  EXPECT_EQ(distinct_messages(a->receiver, 2), (std::set<Bytes>{{'l', 'e', 'f', 't'}, {'r', 'i', 'g', 'h', 't'}}));

  // A second caller joins the existing merged entry. That entry is kept under the pseudo serial
  // number `__global__`, so its count goes from 1 to 2 there.
  auto b = g.global("tf_static");
  ASSERT_TRUE(b);
  EXPECT_EQ(g.hub->virtual_ref_count("__global__", "tf_static"), 2u);
  {
    // The handle takes over `b`, and the end of this block gives its reference back. Only `a` is
    // left then, which is why the single release below is enough to empty the hub.
    Subscription<schemas::FrameTransforms> handle("tf_static", "__global__", g.hub, std::move(*b), 0);
    EXPECT_EQ(handle.set_rate(10), std::unexpected(SdkError::unsupported_operation(
                                       "global topic 'tf_static' does not support rate control")));
  }
  g.hub->release_subscription("__global__", "tf_static", a->stale.get());
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u) << "the merged entry and both members are gone";
}

TEST(HubGlobal, CandidatesThatFailOrHaveNoClient) {
  {
    TwoGloves g;
    // The right glove's subscription now fails while the left one works. One failing member costs
    // a warning and is left out; the merge goes on with the rest.
    g.right->fail_get("hand_side");
    log::Capture cap;
    auto a = g.global("tf_static");
    ASSERT_TRUE(a);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kGlobalHubTarget,
                             "subscribe_virtual_global: failed to create per-device subscription for 'tf_static' on "
                             "device 'GLOVER01', skipping: "));
    EXPECT_TRUE(cap.contains(log::Level::Debug, kGlobalHubTarget, "(merged 1 device(s))"));
    EXPECT_FALSE(g.hub->virtual_ref_count("GLOVER01", "tf_static"));
  }
  {
    TwoGloves g;
    g.left->fail_get("hand_side");
    g.right->fail_get("hand_side");
    auto a = g.global("tf_static");
    // With no member left, the caller gets the client's own error wrapped in an SdkError, not a
    // "not found". Both gloves fail with the same kind, so this does not pin down which glove's
    // error is reported.
    EXPECT_EQ(a, std::unexpected(SdkError(client::ClientError::of(client::ClientError::Kind::OperationTimeout))));
    EXPECT_EQ(g.hub->virtual_entry_count(), 0u) << "nothing stays in the hub";
  }
  {
    TwoGloves g(false);
    log::Capture cap;
    auto a = g.global("tf_static");
    ASSERT_TRUE(a);
    EXPECT_TRUE(cap.contains(log::Level::Warn, kGlobalHubTarget,
                             "subscribe_virtual_global: device 'GLOVER01' has global resource 'tf_static' but Device "
                             "handle not set (set_device not called)"));
    // `a` is still held here, and its merged entry has its only member on this device. No
    // expectation follows; the call just has to cope with that state.
    g.hub->unregister_device("GLOVEL01");
  }
  {
    // The device is registered but was given no topics or resources, so the search for candidates
    // comes up empty. Unlike the cases above, this is reported as path_not_found and logged as an
    // error.
    auto hub = SubscriptionHub::create();
    hub->register_device("ALONE001", 1, nullptr);
    log::Capture cap;
    EXPECT_EQ(hub->subscribe_virtual_global_typed("tf_static", kFrameTransforms, "x"),
              std::unexpected(SdkError::path_not_found("tf_static")));
    EXPECT_TRUE(cap.contains(log::Level::Error, kGlobalHubTarget,
                             "subscribe_virtual_global: no devices found with global resource 'tf_static'"));
  }
}

TEST(HubGlobal, TypedRefusals) {
  TwoGloves g;
  log::Capture cap;
  EXPECT_EQ(g.global("hand_joint_angles", 0x8005, "x"), std::unexpected(SdkError::path_not_found("hand_joint_angles")))
      << "a row without the global flag does not count";
  EXPECT_TRUE(cap.contains(log::Level::Error, kGlobalHubTarget,
                           "subscribe_virtual_global_typed: no connected device provides resource 'hand_joint_angles'"));
  // The path exists this time, but the caller asks for another type. The message names the type
  // the topic carries first and then the name the caller passed in. The count below shows that
  // neither refusal leaves an entry behind.
  EXPECT_EQ(g.global("tf_static", 256, schemas::qualified_name<schemas::TactileFrame>()),
            std::unexpected(SdkError::internal(
                "Type mismatch for global 'tf_static': expected FrameTransforms, got "
                "zarn_core::schemas::generated::tactile_frame::TactileFrame")));
  EXPECT_EQ(g.hub->virtual_entry_count(), 0u);
}

TEST(HubGlobal, TheMonitorEndsTheEntryOnceNobodyReadsIt) {
  TwoGloves g;
  auto a = g.global("tf_static");
  ASSERT_TRUE(a);
  // Capturing starts after the subscription is made, so only what follows the loss of the receiver
  // is recorded.
  log::Capture cap;
  { auto drop = std::move(a->receiver); }
  // Only the receiver was destroyed, and no release was called. The monitor notices this in its
  // own time, so both the log line and the removal are polled for.
  EXPECT_TRUE(eventually([&] {
    return cap.contains(log::Level::Debug, kGlobalHubTarget, "Global virtual subscription 'tf_static': no receivers, stopping monitor");
  }));
  EXPECT_TRUE(eventually([&] { return g.hub->virtual_entry_count() == 0; }))
      << "the merged entry and its members go with the monitor";
  g.hub->release_subscription("__global__", "tf_static", a->stale.get());  // finds nothing, touches nothing
}

TEST(HubGlobal, AReleaseActsOnItsOwnEntryOnly) {
  TwoGloves g;
  auto merged = g.global("tf_static");
  ASSERT_TRUE(merged);
  // Joins the entry the merge already made for this glove, so its count becomes 2: one reference
  // for the merged entry and one for `own`.
  auto own = g.hub->subscribe_virtual("GLOVEL01", "tf_static", g.left, kFrameTransforms, "x");
  ASSERT_TRUE(own);
  EXPECT_EQ(g.hub->virtual_ref_count("GLOVEL01", "tf_static"), 2u) << "shares the member entry";
  g.hub->unregister_device("GLOVEL01");
  // After the device is unregistered, both forms of release are tried, with the entry's flag and
  // without it. Neither may lower the count of the merged entry or of the other glove's member.
  g.hub->release_subscription("GLOVEL01", "tf_static", own->stale.get());
  g.hub->release_subscription("GLOVEL01", "tf_static");
  EXPECT_EQ(g.hub->virtual_ref_count("__global__", "tf_static"), 1u) << "the merged entry is not touched";
  EXPECT_EQ(g.hub->virtual_ref_count("GLOVER01", "tf_static"), 1u);
  EXPECT_FALSE(distinct_messages(merged->receiver, 1).empty()) << "the other member goes on";
}

TEST(HubContribution, ADevicesOwnPartSharesItsEntry) {
  TwoGloves g;
  auto typed = g.hub->subscribe_virtual("GLOVEL01", "tf", g.left, kFrameTransforms,
                                        schemas::qualified_name<schemas::FrameTransforms>());
  ASSERT_TRUE(typed) << typed.error().to_string();
  // A contribution is asked for without a schema id or type name, yet it lands on the entry the
  // typed subscription made, giving a count of 2 instead of a second entry.
  auto own = g.hub->subscribe_device_contribution("GLOVEL01", "tf", g.left);
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(g.hub->virtual_ref_count("GLOVEL01", "tf"), 2u);
  EXPECT_EQ(g.hub->subscribe_device_contribution("GLOVEL01", "hand_joint_angles", g.left),
            std::unexpected(SdkError::path_not_found("hand_joint_angles")));
  // The client passed in works, but the serial number is looked up first, so an unknown name is
  // refused whatever client comes with it.
  EXPECT_EQ(g.hub->subscribe_device_contribution("NOBODY", "tf", g.left),
            std::unexpected(SdkError::internal("Device 'NOBODY' not registered")));
}

}  // namespace
}  // namespace global_test
}  // namespace zarn::sdk
