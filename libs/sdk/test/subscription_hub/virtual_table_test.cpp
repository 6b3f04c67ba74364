// The hub over a virtual table of the test's own: dependencies of every kind, creation failures and their
// texts, concurrent creation, the end of an entry whose handler stops, releases, and the registry's queries.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "subscription_hub/fake_handlers.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::sdk {
namespace virtual_table_test {  // its own names in the unity unit it shares
namespace {

using test::Bytes;
using test::hub::eventually;
using test::FakeHandlers;
using test::FakeHubClient;
using test::next;
namespace log = rt::log;
using H = VirtualHandler;
constexpr std::string_view kVirtualTableHubTarget = "zarn_sdk::subscription_hub";

// A table of the test's own (device type 200).
constexpr std::array<std::string_view, 1> kRaw{"raw1"};
// The order matters: raw1 comes first among the streamed names, so it is the handler's input,
// while raw2 is only held. "p" is a virtual parameter read from the store, and "val" is a plain
// device value; both are read when the entry is created.
constexpr std::array<std::string_view, 4> kTwo{"raw1", "raw2", "p", "val"};
// cyc_a and cyc_b name each other, which makes the shortest cycle that passes through two rows.
constexpr std::array<std::string_view, 1> kCycB{"cyc_b"};
constexpr std::array<std::string_view, 1> kCycA{"cyc_a"};
// R and V form a second cycle of the same shape, entered through the typed subscribe, whose error
// names a different row than the untyped one does.
constexpr std::array<std::string_view, 1> kV{"V"};
constexpr std::array<std::string_view, 1> kR{"R"};
// "nothing" is neither a row of the table nor in the device's resource list, so a row that depends
// on it can't be created.
constexpr std::array<std::string_view, 1> kNothing{"nothing"};
// val2 as a virtual row has an unmet dependency, but the device lists a real val2 too. The row
// using this pair is therefore available only because the real resource is taken first.
constexpr std::array<std::string_view, 2> kRealAndVirtual{"raw1", "val2"};
constexpr std::array<ResourceAccess, 1> kSub{ResourceAccess::Subscribe};
constexpr std::array<ResourceAccess, 2> kGetSet{ResourceAccess::Get, ResourceAccess::Set};
constexpr std::array<ResourceAccess, 1> kGet{ResourceAccess::Get};
constexpr std::array<ResourceAccess, 3> kGetSetSub{ResourceAccess::Get, ResourceAccess::Set, ResourceAccess::Subscribe};

// Builds a subscribe-only row. Its schema id 0x8004 is the one FixtureDevice::typed() passes, so
// typed subscribes get past the type check and reach the failure under test. With `handler` false
// the row stays valid in the table but has nothing to run.
constexpr VirtualResourceDef row(std::string_view name, std::span<const std::string_view> deps, bool internal = false,
                                 bool handler = true) {
  return {.name = name,
          .dependencies = deps,
          .access = kSub,
          .handler = handler ? std::optional<VirtualHandler>(H::Example) : std::nullopt,
          .schema_id = 0x8004,
          .internal = internal};
}

// The availability queries list rows in this order and VirtualQueries compares whole vectors, so
// moving or adding an available row changes its expected lists.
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

// A registered device of type 200 with a fake client behind it. `handlers` is declared before
// `hub`, so it is destroyed after the fixture has dropped its reference to the hub that was built
// from its options.
struct FixtureDevice {
  FakeHandlers handlers;
  std::shared_ptr<SubscriptionHub> hub;
  std::shared_ptr<FakeHubClient> client = std::make_shared<FakeHubClient>();
  std::string sn = "FIXTURE1";
  FixtureDevice() {
    // Only type 200 gets the test's table; other types fall through to the SDK's own, which is
    // what the query for type 3 in VirtualQueries reaches.
    hub = SubscriptionHub::create(handlers.options([](std::uint8_t type) {
      return type == 200 ? std::span<const VirtualResourceDef>(kFixture) : virtual_resources_for_device_type(type);
    }));
    client->add_topic("raw1");
    client->add_topic("raw2");
    client->add_value("val", {5, 5});
    // The stored 1.5 is what the handler of "two" later receives as the three characters "1.5".
    auto store = param_store_new_userless(sn, 200);
    (void)store->set("p", ParamValue(1.5));
    // Registration has to come first: the three setters below only log a warning for a serial
    // number the hub doesn't know, and the device would be left without client, topics and
    // resources.
    hub->register_device(sn, 200, store);
    hub->set_device(sn, client);
    hub->set_real_topics(sn, {"raw1", "raw2"});
    // "val" and "val2" are listed here but not among the topics, so "val" is read as a value
    // instead of being opened as a stream.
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
  // raw2 is published before raw1 on purpose. If it fed the handler as well, the first frame
  // received below would be {2} and not {1}.
  d.client->publish("raw2", {2});
  d.client->publish("raw1", {1});
  EXPECT_EQ(next(sub->receiver), Bytes{1}) << "only the first streamed dependency feeds the handler";
  // This drops the only reference to "two", so the entry goes and gives back the upstream streams
  // it held, including the one that fed no handler.
  d.hub->release_subscription(d.sn, "two", sub->stale.get());
  EXPECT_FALSE(d.hub->real_ref_count(d.sn, "raw2"));
}

TEST(HubVirtual, CreationFailuresAndTheirTexts) {
  FixtureDevice d;
  // The untyped path records its starting resource: cyc_a, then cyc_b, then cyc_a again, so the
  // message names cyc_a.
  auto cyc = d.hub->subscribe_virtual_untyped(d.sn, "cyc_a", d.client);
  EXPECT_EQ(cyc, std::unexpected(SdkError::internal("Circular dependency detected: 'cyc_a' depends on itself")));
  // The typed path doesn't record its start, so the walk goes one step further: R (unrecorded), V,
  // R, then V a second time. The message names V although the caller asked for R.
  auto r = d.typed("R");
  EXPECT_EQ(r, std::unexpected(SdkError::internal("Circular dependency detected: 'V' depends on itself")))
      << "the typed resource is on no path of its own";
  EXPECT_EQ(d.typed("needs_missing"), std::unexpected(SdkError::dependency_not_met("needs_missing", "nothing")));
  EXPECT_EQ(d.typed("nohandler"), std::unexpected(SdkError::internal("No handler for virtual resource 'nohandler'")));
  EXPECT_EQ(d.typed("missing"), std::unexpected(SdkError::path_not_found("missing")));
  // A failed creation must leave no entry behind, and the checks that fail here come before any
  // device stream is opened.
  EXPECT_EQ(d.hub->virtual_entry_count(), 0u);
  EXPECT_EQ(d.client->opened(), 0) << "nothing was subscribed";
}

// Whether the thread sleeps in the kernel (a wait for a lock, for one), by its state in /proc.
bool thread_sleeps(pid_t tid) {
  // /proc is indexed by kernel thread id, so callers must pass the result of gettid, not a
  // std::thread::id. If the thread has gone, the file can't be read, the string stays empty and
  // the function returns false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself contain spaces or parentheses, so the search runs from the end. For "12
  // (a) b) S 1" the last ')' is the one after b, and two characters on stands the state S.
  const auto name_end = stat.rfind(')');  // "<tid> (<name>) <state> ..."
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// The first creator's handler runs until the second creator waits for the creation lock, however slowly a loaded
// machine starts the second thread.
TEST(HubVirtual, ConcurrentCreatorsMakeOneHandler) {
  FixtureDevice d;
  std::atomic<bool> started{false};
  std::atomic<pid_t> second{0};
  // The callback runs inside the first creator's handler creation and keeps it there until the
  // second thread sleeps. Without it the first could finish early, and the second would find the
  // entry without waiting for the lock.
  d.handlers.hold([&] {
    started = true;
    const auto waits = [&] { return second != 0 && thread_sleeps(second); };
    EXPECT_TRUE(eventually(waits, std::chrono::seconds(10))) << "the second creator waits";
  });
  log::Capture cap;
  // Each thread writes only its own result, and the test reads them after both joins, so they need
  // no lock.
  std::optional<std::expected<HubSubscription, SdkError>> a, b;
  std::thread ta([&] { a = d.typed("s1"); });
  // The second thread may start only once the first is inside the handler; otherwise either one
  // could become the creator.
  EXPECT_TRUE(eventually([&] { return started.load(); }, std::chrono::seconds(10)));
  std::thread tb([&] {
    // The id is published before subscribing, because the held handler treats 0 as "not started
    // yet" and would otherwise wait until its timeout.
    second = static_cast<pid_t>(::syscall(SYS_gettid));
    b = d.typed("s1");
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a);
  ASSERT_TRUE(*b);
  EXPECT_EQ(d.handlers.calls().size(), 1u);
  EXPECT_EQ(d.hub->virtual_ref_count(d.sn, "s1"), 2u);
  // The log text tells the two ways of sharing apart: "after lock" shows that the second creator
  // looked again once it had the lock and joined the entry, taking the count from 1 to 2.
  EXPECT_EQ(cap.count(log::Level::Debug, kVirtualTableHubTarget, "(ref_count=2, after lock)"), 1u);
}

TEST(HubVirtual, AnEntryGoesWhenItsHandlerEndsAndItsHoldersSeeTheEnd) {
  FixtureDevice d;
  auto sub = d.typed("s1");
  ASSERT_TRUE(sub);
  // The handle takes over the reference that typed() acquired, so the test must not release the
  // moved-from `sub` as well.
  Subscription<std::uint8_t> handle("s1", d.sn, d.hub, std::move(*sub), 0);
  d.handlers.end_all();
  EXPECT_EQ(handle.blocking_recv(), std::unexpected(SdkError::disconnected()));
  // The receiver can see the end before the hub has finished removing the entry, so the counts are
  // polled and not read once.
  EXPECT_TRUE(eventually([&] { return !d.hub->virtual_ref_count(d.sn, "s1"); }));
  EXPECT_TRUE(eventually([&] { return !d.hub->real_ref_count(d.sn, "raw1"); })) << "its upstream was given back";
  handle.release();
}

TEST(HubVirtual, ReleasesOfKeysWithoutEntries) {
  FixtureDevice d;
  log::Capture cap;
  d.hub->release_virtual(d.sn, "s1");
  EXPECT_TRUE(cap.contains(log::Level::Debug, kVirtualTableHubTarget,
                           "release_virtual: no active subscription for 's1' on device 'FIXTURE1' (nor under __global__)"));
  auto sub = d.typed("s1");
  ASSERT_TRUE(sub);
  d.hub->release_subscription(d.sn, "s1");
  // The first release removed the entry; the second finds no key and must neither fail nor disturb
  // the upstream count.
  d.hub->release_subscription(d.sn, "s1");
  EXPECT_EQ(d.hub->virtual_entry_count(), 0u);
  EXPECT_FALSE(d.hub->real_ref_count(d.sn, "raw1"));
}

TEST(HubRegistry, VirtualQueries) {
  FixtureDevice d;
  log::Capture cap;
  std::vector<std::string> topics;
  for (const auto& t : d.hub->available_virtual_topics(d.sn, false)) topics.push_back(t.name);
  // "p" and "getter" are missing because they can't be subscribed to. "nohandler" is present
  // because the query checks dependencies, not handlers, even though creating it fails. "shortcut"
  // passes through the real val2.
  EXPECT_EQ(topics, (std::vector<std::string>{"gss", "s1", "two", "nohandler", "shortcut"}))
      << "no cycle, no unmet dependency, no internal row; a real resource stands for a virtual one";
  EXPECT_TRUE(cap.contains(log::Level::Debug, kVirtualTableHubTarget,
                           "virtual topic 'cyc_a' unavailable: dependency check failed (deps=[\"cyc_b\"], "
                           "real=[\"raw1\", \"raw2\", \"val\", \"val2\"])"));
  std::vector<std::string> with_internal;
  for (const auto& t : d.hub->available_virtual_topics(d.sn, true)) with_internal.push_back(t.name);
  EXPECT_NE(std::find(with_internal.begin(), with_internal.end(), "hidden"), with_internal.end());
  std::vector<std::string> resources;
  for (const auto& r : d.hub->available_virtual_resources(d.sn, false)) resources.push_back(r.name);
  // The five topics above plus the two parameters, in table order.
  EXPECT_EQ(resources, (std::vector<std::string>{"p", "getter", "gss", "s1", "two", "nohandler", "shortcut"}));
  EXPECT_TRUE(d.hub->available_virtual_topics("NOBODY", false).empty());
  EXPECT_TRUE(cap.contains(log::Level::Warn, kVirtualTableHubTarget, "available_virtual_topics: device 'NOBODY' not registered"));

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
  EXPECT_TRUE(cap.contains(log::Level::Error, kVirtualTableHubTarget, "device routing lookup: device 'NOBODY' not registered"));
}

TEST(HubRegistry, RegistrationReplacesAndTheSettersWarnForUnknownNames) {
  FixtureDevice d;
  log::Capture cap;
  d.hub->set_device("NOBODY", d.client);
  d.hub->set_real_topics("NOBODY", {});
  d.hub->set_real_resources("NOBODY", {});
  for (const char* what : {"set_device", "set_real_topics", "set_real_resources"}) {
    EXPECT_TRUE(cap.contains(log::Level::Warn, kVirtualTableHubTarget, std::string(what) + ": device 'NOBODY' not registered")) << what;
  }
  // Subscribed before the device is registered again, so that there is an entry which the second
  // registration could wrongly drop.
  auto s = d.typed("s1");
  ASSERT_TRUE(s);
  // Registering a known serial number replaces its record: the real topics and resources set by
  // the fixture are gone until the setters run again, and a null store is accepted.
  d.hub->register_device(d.sn, 200, nullptr);
  auto topics = d.hub->available_virtual_topics(d.sn, false);
  ASSERT_EQ(topics.size(), 1u) << "the sets are empty again: only a row without dependencies is available";
  EXPECT_EQ(topics[0].name, "gss");
  EXPECT_EQ(d.hub->virtual_ref_count(d.sn, "s1"), 1u) << "subscriptions stay";
}

TEST(HubRegistry, HandModelCachesOfOneUserAreInvalidated) {
  auto hub = SubscriptionHub::create();
  // Both devices share a type and differ in user, so only the user name can decide which counter
  // moves.
  auto ann = param_store_new_empty("ANN00001", "ann", 1);
  auto bob = param_store_new_empty("BOB00001", "bob", 1);
  hub->register_device("ANN00001", 1, ann);
  hub->register_device("BOB00001", 1, bob);
  log::Capture cap;
  hub->mark_user_hand_urdf_updated("ann", Handedness::Right);
  EXPECT_EQ(ann->hand_model_change_counter(), 1u);
  EXPECT_EQ(bob->hand_model_change_counter(), 0u);
  EXPECT_TRUE(cap.contains(log::Level::Debug, kVirtualTableHubTarget,
                           "mark_user_hand_urdf_updated: invalidated hand URDF cache (user='ann', sn='ANN00001', "
                           "slot=Right)"));
  // A user without a registered device changes nothing, so ann's counter stays at 1.
  hub->mark_user_hand_urdf_updated("carl", Handedness::Left);
  EXPECT_EQ(ann->hand_model_change_counter(), 1u);
}

}  // namespace
}  // namespace virtual_table_test
}  // namespace zarn::sdk
