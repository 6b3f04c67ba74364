// The "rollback" executor's entry against a simulated ZH2: the checks before anything is sent, in their order, and
// a whole run whose result is the outcome's TOML text, read back by toml++.

#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>
#include <toml++/toml.h>

#include "execute/rollback/rollback_hand.hpp"
#include "execute/rollback_entry.hpp"
#include "zarn/sdk/device/convenience.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sdk/telemetry/context.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sdk {
namespace {

using sdk::test::RollbackHand;
using Level = rt::log::Level;
// Runs the rollback entry to its end and checks what its caller gets: a refusal or the outcome
// text, and the feedback events on the way. RollbackHand connects while it is built, so a fault in
// the device model goes in through its setup function, or else needs a new connection. The upgrade
// lock is shared by the tests and the entry, which lets a test hold it to provoke a refusal or
// take it afterwards to see that it was released.
constexpr std::string_view kEntry = "zarn_sdk::execute::executors::upgrade::entry";

struct EntryRun {
  std::expected<std::string, SdkError> result;
  std::vector<ExecutorFeedback> events;
};

// The entry gets its timings through options.tune; the context that RollbackHand prepared is not
// passed to it.
EntryRun run_entry(RollbackHand& h, TypedFields params) {
  auto events = std::make_shared<std::vector<ExecutorFeedback>>();
  // The hook owns a share of the vector, so an event sent by a copy of the hook that outlives this
  // function still has somewhere to go.
  auto hook = std::make_shared<const FeedbackFn>([events](ExecutorFeedback e) { events->push_back(std::move(e)); });
  RollbackEntryOptions options{.manager = h.m->manager.get(), .tune = sdk::test::millisecond_settings};
  auto result = h.run(rollback_entry_run(*h.device, std::move(params), hook, options));
  return {std::move(result), *events};
}

TypedFields bitmap_param(TypedValue v) { return {{"slave_bitmap", std::move(v)}}; }

TEST(RollbackEntry, IsTheRegistrysRollbackRow) {
  const auto row = executor_spec_for_operation("rollback");
  ASSERT_TRUE(row && row->factory);
  using Factory = ExecuteRun (*)(ExecutorContext);
  // A null result would mean the row holds a callable of another type, such as a lambda around the
  // entry.
  const auto* f = row->factory.target<Factory>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f, &rollback_entry);
}

TEST(RollbackEntry, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::function<void(sim::DeviceModel&)> setup;
    TypedFields params;
    SdkErrorKind kind;
    std::string text;
  };
  // 0x02000001 has the legal bit 0 as well as bit 25, so one bit out of range refuses the whole
  // bitmap instead of being cropped away.
  const Case cases[] = {
      {"a tactile module in node_online (bit 4)",
       [](sim::DeviceModel& m) {
         // 0x00F7BDEF has bit 4 clear; setting it gives 0x00F7BDFF, written as the postcard bytes
         // the resource holds.
         std::vector<std::uint8_t> v;
         core::serialize_postcard(std::uint32_t{0x00F7BDEF | 1u << 4}, v);
         ASSERT_TRUE(m.set_value("node_online", v));
       },
       {}, SdkErrorKind::UnsupportedOperation, "Rollback does not support hands with tactile modules yet."},
      {"a tactile module in tactile_online",
       [](sim::DeviceModel& m) { ASSERT_TRUE(sim::add_tactile_online(m, 0x04)); }, {},
       SdkErrorKind::UnsupportedOperation, "Rollback does not support hands with tactile modules yet."},
      {"a bitmap naming bit 25", {}, bitmap_param(typed_value_from_u32(0x02000001)), SdkErrorKind::InvalidConfig,
       "slave_bitmap 0x02000001 names nodes outside the hand (bits 25-31)"},
  };
  for (const auto& c : cases) {
    RollbackHand h({}, c.setup);
    ASSERT_TRUE(h.device) << c.what;
    // Drops the requests made while connecting, so the counts below belong to this run.
    h.sim->log().clear();
    auto run = run_entry(h, c.params);
    ASSERT_FALSE(run.result.has_value()) << c.what;
    EXPECT_EQ(run.result.error().kind, c.kind) << c.what;
    EXPECT_EQ(run.result.error().text, c.text) << c.what;
    // Both counts are unsigned, so a sum of zero means that neither control was set.
    EXPECT_EQ(h.sets_of("slave_rollback_control") + h.sets_of("master_rollback_control"), 0u) << c.what;
    EXPECT_TRUE(run.events.empty()) << c.what << ": nothing was started";
    EXPECT_TRUE(acquire_upgrade_lock(*h.device).has_value()) << c.what << ": the lock is free again";
  }
}

TEST(RollbackEntry, TheTactileRefusalComesBeforeTheLock) {
  RollbackHand h({}, [](sim::DeviceModel& m) { ASSERT_TRUE(sim::add_tactile_online(m, 0x01)); });
  ASSERT_TRUE(h.device);
  // `held` has to stay in scope over the run; as a temporary it would be gone before the entry
  // looked at the lock.
  auto held = acquire_upgrade_lock(*h.device);
  ASSERT_TRUE(held.has_value());
  auto run = run_entry(h, {});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind, SdkErrorKind::UnsupportedOperation);

  // The counterpart: without a tactile module the same held lock does stop the run, so the first
  // result was not due to a lock without effect.
  RollbackHand plain({});
  ASSERT_TRUE(plain.device);
  auto lock = acquire_upgrade_lock(*plain.device);
  ASSERT_TRUE(lock.has_value());
  auto busy = run_entry(plain, {});
  ASSERT_FALSE(busy.result.has_value());
  EXPECT_EQ(busy.result.error().kind, SdkErrorKind::UpgradeAlreadyInProgress);
}

TEST(RollbackEntry, AHandWithoutTheRollbackResourcesIsRefusedByName) {
  // One resource is removed at a time, so each absence has to be noticed by itself.
  for (const char* missing : {"slave_rollback_control", "master_rollback_control"}) {
    RollbackHand h({});
    ASSERT_TRUE(h.device);
    ASSERT_TRUE(h.sim->model().remove_resource(missing));
    // The handle's listing is the one read at connect: connect again to see the device without it.
    auto options = sdk::test::quick();
    options.share_via_zenoh = false;
    ASSERT_TRUE(h.m->manager->disconnect("rb-hand"));
    auto dev = h.m->manager->connect_target(ConnectTarget::by_address(h.sim->udp_address()), "rb-hand", options);
    ASSERT_TRUE(dev.has_value());
    // run_entry uses h.device, which would otherwise still be the handle with the old listing.
    h.device = *dev;
    auto run = run_entry(h, {});
    ASSERT_FALSE(run.result.has_value()) << missing;
    EXPECT_EQ(run.result.error().kind, SdkErrorKind::PathNotFound);
    EXPECT_EQ(run.result.error().text, missing);
  }
}

TEST(RollbackEntry, AWholeRunGivesTheOutcomeAsTomlAndReportsAsRollbackEvents) {
  RollbackHand h({});
  ASSERT_TRUE(h.device);
  rt::log::Capture cap;
  // The end of the connection is reported under the serial number, which differs from the device's name.
  const std::string serial = h.device->client_device()->serial_number();
  // Registered before the run, so that the close reported at the restart finds a context under
  // this serial; it is read back before being unregistered.
  telemetry::register_device_context(serial, {});
  // A bitmap of another type is not given: the online joints are rolled back.
  auto run = run_entry(h, bitmap_param(typed_value_from_string("7")));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().to_string();
  EXPECT_TRUE(optional_device_context(serial)->close_reported);
  telemetry::unregister_device_context(serial);
  EXPECT_TRUE(cap.contains(Level::Warn, kEntry, "upgrade: param 'slave_bitmap' present but type mismatch (expected u32), ignored"));

  const auto doc = toml::parse(*run.result);
  // Had the string been parsed, this would be 7 and not the online joints.
  EXPECT_EQ(doc["slave_bitmap"].value<std::int64_t>(), 0x00F7BDEF);
  // A missing key counts as 0 and fails as well.
  EXPECT_GT(doc["duration_ms"].value<std::int64_t>().value_or(0), 0);
  EXPECT_EQ(doc["before"]["firmware_version"].value<std::string>(), "2.8.0");
  EXPECT_EQ(doc["after"]["firmware_version"].value<std::string>(), "2.7.0");
  const auto before = doc["before"]["master_version_detail_hex"].value<std::string>();
  const auto after = doc["after"]["master_version_detail_hex"].value<std::string>();
  ASSERT_TRUE(before && after);
  // "0x" and two digits for each of 11 bytes, 24 characters in all.
  ASSERT_EQ(before->size(), 2 + 22u);
  // Characters 2 and 3 are byte 0, which goes from 00 to 01 with the slot. The 16 characters from
  // position 4 are bytes 1 to 8; the last two bytes are not compared.
  EXPECT_EQ(before->substr(0, 4), "0x00");
  EXPECT_EQ(after->substr(0, 4), "0x01");
  EXPECT_EQ(before->substr(4, 16), after->substr(4, 16)) << "bytes 1-8 unchanged";
  EXPECT_TRUE(doc["after"]["slave_version_hex"].value<std::string>().has_value());

  ASSERT_FALSE(run.events.empty());
  for (const auto& e : run.events) EXPECT_EQ(e.name, "rollback");
  EXPECT_EQ(feedback_percent(run.events.back()), 100);
  EXPECT_EQ(feedback_upgrade_state(run.events.back()), UpgradeState::Done);
  // The lock taken here is a temporary, so the check does not keep it.
  EXPECT_TRUE(acquire_upgrade_lock(*h.device).has_value())
      << "the lock is released at the end";
}

}  // namespace
}  // namespace zarn::sdk
