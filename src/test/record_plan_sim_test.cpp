// The teleoperation plan over a simulated glove and ZH2 hand connected through the SDK manager, then over those
// resource lists with rows taken away; and the choice of the two devices from a scan.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>

#include "commands/record/plan.hpp"
#include "console/style.hpp"
#include "test/pty.hpp"
#include "zarn/sdk/manager/global_resources.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sim/loopback_scan.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::cli::record {
namespace record_plan_sim_test {  // its own names in the unity unit it shares
namespace {

// Starts one simulator with the given serial number and type and passes its ownership to the
// caller. A failed start is recorded as a non-fatal test failure and comes back as a null pointer,
// so the caller has to check the result before using it.
std::unique_ptr<sim::Simulator> start(std::string sn, sim::DeviceType type) {
  sim::SimOptions o;
  o.identity.sn = std::move(sn);
  o.identity.type = type;
  o.discovery_port = 0;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Connection options shared by both devices: a timing base of 250 ms and no interval for automatic
// time sync.
sdk::SdkConnectOptions quick() {
  sdk::SdkConnectOptions o;
  o.timing_base_ms = 250;
  o.auto_time_sync_interval_ms = std::nullopt;
  return o;
}

// Returns the schema id of the first resource with exactly this name. An absent name records a
// failure and yields 0, so the caller's loop still goes on to the remaining channels.
std::uint16_t schema_of(const std::vector<sdk::ResourceInfo>& list, std::string_view name) {
  for (const auto& r : list) {
    if (r.name == name) return r.schema_id;
  }
  ADD_FAILURE() << name << " is not listed";
  return 0;
}

// The plan's channels as "topic source scope required", with the schema ids checked against the lists.
std::vector<std::string> rows(const TeleopPlan& plan) {
  // One string per channel lets a single vector comparison cover names, sources, scopes, required
  // flags and their order; a required global channel reads "/tf subscribe global required".
  std::vector<std::string> out;
  for (const auto& c : plan.channels) {
    out.push_back(c.name + " " + c.source + " " + c.scope + (c.required ? " required" : " optional"));
  }
  return out;
}

// Connects both simulated devices once for the whole suite and shares them through static
// pointers. The tests build altered inputs from copies of the resource lists, so rows dropped in
// one test do not reach another.
class TeleopPlanOnSimulators : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // release() moves ownership into the static raw pointer, which TearDownTestSuite deletes. A
    // failed start stays null here and is caught by the assertion below.
    glove_sim = start("ZG1J0001", sim::DeviceType::Glove).release();
    hand_sim = start("ZH2K0002", sim::DeviceType::Zh2).release();
    // Leaves the setup early when a simulator is null, because the connect calls below dereference
    // both.
    ASSERT_TRUE(glove_sim && hand_sim);
    client = new client::DeviceManager();
    // The manager works with the client through a pointer it does not get ownership of here, so
    // the client has to outlive it; the teardown order follows from that.
    manager = new sdk::SdkManager(sdk::SdkManagerOptions{.client = client,
                                                         .scan = sim::loopback_scan({glove_sim, hand_sim}),
                                                         .telemetry = std::make_shared<sdk::RecordedConnectionTelemetry>(),
                                                         .shared_routes = nullptr,
                                                         .users = nullptr,
                                                         .background = nullptr});
    // Connects to the address the simulator itself reports. The names "g" and "h" are the ones
    // teardown uses to disconnect.
    auto g = manager->connect_target(sdk::ConnectTarget::by_address(glove_sim->udp_address()), "g", quick());
    auto h = manager->connect_target(sdk::ConnectTarget::by_address(hand_sim->udp_address()), "h", quick());
    ASSERT_TRUE(g && h) << (g ? "" : g.error().to_string()) << (h ? "" : h.error().to_string());
    // Keeps both connected devices on the heap, so teardown can destroy them ahead of the manager
    // that produced them.
    pair = new TeleopPair{*g, *h};
  }
  static void TearDownTestSuite() {
    // The manager is still null if setup stopped early. The deletes below accept null pointers, so
    // only these calls need the check.
    if (manager) {
      (void)manager->disconnect("g");
      (void)manager->disconnect("h");
    }
    // Objects go in reverse order of dependence: the devices, the manager that connected them, the
    // client it uses, and last the simulators at the other end of the connections.
    delete pair;
    delete manager;
    delete client;
    delete glove_sim;
    delete hand_sim;
  }

  // Collects the planner's input for one device: its serial number and its present resource list.
  // The result is a value, so a test can drop rows from a copy without touching the device.
  static PlanDevice listed(const sdk::Device& d) {
    return {.sn = d.client_device()->serial_number(), .resources = d.list_resources(false)};
  }

  // These are null until SetUpTestSuite fills them. Being raw pointers, they destroy nothing by
  // themselves; the order is left to TearDownTestSuite.
  static inline sim::Simulator* glove_sim = nullptr;
  static inline sim::Simulator* hand_sim = nullptr;
  static inline client::DeviceManager* client = nullptr;
  static inline sdk::SdkManager* manager = nullptr;
  static inline TeleopPair* pair = nullptr;
};

// Builds a plan from the live connections, then checks the readable rows, the recorder
// configuration, and the agreement of both with the resource lists. With the last argument false
// the optional channel stays in, which gives seven rows.
TEST_F(TeleopPlanOnSimulators, SevenChannelsInPlanOrder) {
  auto plan = build_teleop_channel_plan(*manager, *pair, false);
  // The streamed message is evaluated only when the assertion fails, so plan.error() is not
  // touched on a plan that was built.
  ASSERT_TRUE(plan) << plan.error().alternate();
  // Order is part of the comparison: the glove's topics, the two global ones, then the hand's. The
  // index-based checks further down rely on it.
  EXPECT_EQ(rows(*plan), (std::vector<std::string>{
                             "/ZG1J0001/emf_poses subscribe device required",
                             "/ZG1J0001/hand_skeleton subscribe device required",
                             "/tf subscribe global required",
                             "/tf_static subscribe global required",
                             "/ZH2K0002/joint_command published_observation device required",
                             "/ZH2K0002/joint_states subscribe device required",
                             "/ZH2K0002/joint_diagnostics subscribe device optional",
                         }));
  EXPECT_TRUE(plan->warnings.empty());
  EXPECT_EQ(plan->preset, "teleop");
  // 4194304 is 4 * 1024 * 1024.
  EXPECT_EQ(plan->config.chunk_size, 4194304u);
  EXPECT_EQ(plan->config.compression, recording::RecordingCompression::Lz4);
  // Holds just the topic whose source is published_observation; the six subscribed topics must
  // stay out of it.
  EXPECT_EQ(plan->config.published_channels, std::set<std::string>{"/ZH2K0002/joint_command"});

  const auto glove = listed(pair->glove), hand = listed(pair->hand);
  const auto global = sdk::list_global_resources(*manager);
  // A fatal check, because the loop below indexes entries 0 to 6.
  ASSERT_EQ(plan->config.channels.size(), 7u);
  // Entry i of the configuration and channel i of the plan describe the same channel, so the two
  // lists must be filled in step. Here name is the full topic, such as "/ZG1J0001/emf_poses",
  // while path is the bare resource name "emf_poses" that the device lists.
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& c = plan->config.channels[i];
    const auto& m = plan->channels[i];
    EXPECT_EQ(c.topic, m.name);
    EXPECT_EQ(c.source_path, std::optional(m.path));
    EXPECT_EQ(c.expected_rate_hz, 0u);
    EXPECT_EQ(c.schema_id, m.schema_id);
    // The prefix includes both slashes, so it matches a whole serial number. /tf and /tf_static
    // match neither device and are therefore expected without a serial number and with global
    // scope.
    const bool on_glove = m.name.starts_with("/ZG1J0001/"), on_hand = m.name.starts_with("/ZH2K0002/");
    EXPECT_EQ(c.device_sn, on_glove   ? std::optional<std::string>("ZG1J0001")
                           : on_hand ? std::optional<std::string>("ZH2K0002")
                                     : std::nullopt);
    EXPECT_EQ(c.scope, on_glove || on_hand ? recording::ChannelScope::Device : recording::ChannelScope::Global);
    // Looks the path up in the list of the channel's owner: glove, hand or global. An id taken
    // from the wrong list, or a path that is not listed, fails here.
    EXPECT_EQ(m.schema_id, schema_of(on_glove ? glove.resources : on_hand ? hand.resources : global, m.path)) << m.path;
  }
  // Index 2 is /tf in the row order checked above.
  EXPECT_EQ(plan->channels[2].schema_id, 0x8004);
  // Seven channels less joint_diagnostics leave six required ones. The optional one is reported by
  // its bare path, without the device prefix.
  EXPECT_EQ(required_topics(*plan).size(), 6u);
  EXPECT_EQ(optional_paths(*plan), std::vector<std::string>{"joint_diagnostics"});

  // This overload reads a connected device. The type texts and the handedness must follow from the
  // identities given to the simulators in SetUpTestSuite.
  const auto g = describe_manifest_device(pair->glove);
  EXPECT_EQ(g.sn, "ZG1J0001");
  EXPECT_EQ(g.device_type, "zarn_glove");
  EXPECT_EQ(g.handedness, std::optional<std::string>("left"));
  // Only the presence of a version is checked, as its text is the simulator's own.
  EXPECT_TRUE(g.firmware_version && !g.firmware_version->empty());
  const auto h = describe_manifest_device(pair->hand);
  EXPECT_EQ(h.device_type, "zarn_hand_2");
  EXPECT_EQ(h.handedness, std::optional<std::string>("right"));
}

// Uses the overload that takes plain lists, so the absence of a resource can be tried without a
// device that lacks it. A case expects either a channel count with its warnings or one exact error
// text.
TEST_F(TeleopPlanOnSimulators, WhatIsMissingFromTheListsTheSimulatorServes) {
  const auto glove = listed(pair->glove), hand = listed(pair->hand);
  const auto global = sdk::list_global_resources(*manager);
  // The list is taken by value, so erasing leaves the original rows for the next case. Names are
  // compared whole: removing "tf" keeps "tf_static".
  const auto without = [](std::vector<sdk::ResourceInfo> list, std::string_view name) {
    std::erase_if(list, [&](const auto& r) { return r.name == name; });
    return list;
  };
  // Here joint_command stays in the list but can only be subscribed to. The case built from it
  // expects the same refusal as for a missing topic, so being listed is not enough for the command
  // channel.
  auto subscribe_only = hand.resources;
  for (auto& r : subscribe_only) {
    if (r.name == "joint_command") {
      r.can_pub = false;
      r.can_sub = true;
    }
  }
  const std::string partial = "joint_diagnostics is unavailable; the recording will be partial";
  struct Case {
    const char* name;
    PlanDevice glove, hand;
    std::vector<sdk::ResourceInfo> global;
    bool skip_optional;
    std::size_t channels;  // 0: the error below
    std::vector<std::string> warnings;
    std::string error;
  };
  // A missing optional topic costs one channel and adds a warning; when optional channels are
  // skipped on request, the count is also 6 but no warning appears, even if the topic is absent.
  // Passing the glove twice fails on joint_command, with the glove's serial number in the error,
  // because the second place is searched for the hand's topics.
  const std::vector<Case> cases = {
      {"no joint_diagnostics", glove, {hand.sn, without(hand.resources, "joint_diagnostics")}, global, false, 6,
       {partial}, ""},
      {"optional channels skipped", glove, hand, global, true, 6, {}, ""},
      {"skipped and absent", glove, {hand.sn, without(hand.resources, "joint_diagnostics")}, global, true, 6, {}, ""},
      {"joint_command not published", glove, {hand.sn, subscribe_only}, global, false, 0, {},
       "required topic 'joint_command' is unavailable on ZH2K0002"},
      {"no tf", glove, hand, without(global, "tf"), false, 0, {}, "required global topic 'tf' is unavailable"},
      {"no tf_static", glove, hand, without(global, "tf_static"), false, 0, {},
       "required global topic 'tf_static' is unavailable"},
      {"no hand_skeleton", {glove.sn, without(glove.resources, "hand_skeleton")}, hand, global, false, 0, {},
       "required topic 'hand_skeleton' is unavailable on ZG1J0001"},
      {"the same device twice", glove, glove, global, false, 0, {},
       "required topic 'joint_command' is unavailable on ZG1J0001"},
  };
  for (const auto& c : cases) {
    auto plan = build_teleop_channel_plan(c.glove, c.hand, c.global, c.skip_optional);
    // A refused plan is judged by its whole error text, and the loop moves on before anything
    // reads the plan's contents.
    if (c.channels == 0) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().alternate(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().alternate();
    EXPECT_EQ(plan->channels.size(), c.channels) << c.name;
    // A channel left out has to be missing from the recorder configuration as well as from the
    // plan.
    EXPECT_EQ(plan->config.channels.size(), c.channels) << c.name;
    EXPECT_EQ(plan->warnings, c.warnings) << c.name;
  }

  // A registration the configuration refuses ends the plan with its error.
  TeleopPlan plan;
  // The first call registers /ZH2K0002/joint_states in an empty plan; repeating it asks for a
  // topic that is already there.
  ASSERT_TRUE(add_device_channel(plan, hand, "joint_states", true, false));
  auto again = add_device_channel(plan, hand, "joint_states", true, false);
  ASSERT_FALSE(again);
  // Only the full topic has to appear in the message; the rest of the wording is left open.
  EXPECT_NE(again.error().alternate().find("/ZH2K0002/joint_states"), std::string::npos) << again.error().alternate();
  // The refused call must not leave a second channel behind in the plan.
  EXPECT_EQ(plan.channels.size(), 1u);
}

// Calls the overload that takes a serial number, a type code and a firmware text directly, which
// reaches types and odd values the two simulators do not provide.
TEST(TeleopManifestDevice, HandednessTypeAndFirmware) {
  struct Case {
    const char* sn;
    std::uint16_t type;
    std::optional<std::string> firmware;
    report::ManifestDevice expected;
  };
  // In these rows the fourth character of the serial number goes with the handedness: J with left
  // and K with right, while A and a serial of three characters give none. An empty firmware text
  // counts as absent, and type 9 becomes "unknown" instead of failing.
  const std::vector<Case> cases = {
      {"ZH2K0002", 2, "2.8.0", {"ZH2K0002", "zarn_hand_2", "2.8.0", "right"}},
      {"ZG1J0001", 1, "", {"ZG1J0001", "zarn_glove", std::nullopt, "left"}},
      {"ZH1A0003", 3, std::nullopt, {"ZH1A0003", "zarn_hand", std::nullopt, std::nullopt}},
      {"ZG1", 9, "1.0", {"ZG1", "unknown", "1.0", std::nullopt}},
  };
  for (const auto& c : cases) {
    const auto d = describe_manifest_device(c.sn, c.type, c.firmware);
    EXPECT_EQ(d.sn, c.expected.sn);
    EXPECT_EQ(d.device_type, c.expected.device_type) << c.sn;
    EXPECT_EQ(d.firmware_version, c.expected.firmware_version) << c.sn;
    EXPECT_EQ(d.handedness, c.expected.handedness) << c.sn;
  }
  // Names are joined with a comma and a space, and the verb stays "is" for two names as for one.
  EXPECT_EQ(unavailable_channels_warning({"a", "b"}), "a, b is unavailable; the recording will be partial");
}

// With no terminal to ask at, a choice that is not unique must end in an error that lists the
// candidates and names the option to use.
TEST(TeleopDeviceChoice, FromOneScanWithoutATerminal) {
  // /dev/null is not a terminal, and reading from it gives end of file at once, so a prompt could
  // not hang the test.
  const int null_fd = ::open("/dev/null", O_RDWR);
  const console::PromptIo io{.in = null_fd, .out = null_fd};
  const auto row = [](std::string sn, std::string type) {
    return report::DiscoveredDevice{.sn = std::move(sn), .device_type = std::move(type), .transport = "Udp"};
  };
  const auto g1 = row("ZG1J0001", "zarn_glove"), g2 = row("ZG1K0003", "zarn_glove"),
             h = row("ZH2K0002", "zarn_hand_2"), h1 = row("ZH1A0004", "zarn_hand");
  struct Case {
    const char* name;
    std::vector<report::DiscoveredDevice> scan;
    std::optional<std::string> glove, hand;
    std::string expected;  // "glove hand" or the error
  };
  // The first case lists the hand first, so the choice has to go by type and not by position. Two
  // gloves without a hand report the gloves, which shows that the glove is settled before the hand
  // is looked for. A zarn_hand does not count as a zarn_hand_2, hence the missing hand with h1 in
  // the scan.
  const std::vector<Case> cases = {
      {"one of each", {h, g1}, {}, {}, "ZG1J0001 ZH2K0002"},
      {"by serial numbers", {g1, g2, h}, "ZG1K0003", "ZH2K0002", "ZG1K0003 ZH2K0002"},
      {"--glove names the hand", {g1, h}, "ZH2K0002", {}, "zarn_glove 'ZH2K0002' was not found in the active device scan"},
      {"two gloves", {g1, g2, h}, {}, {},
       "multiple zarn_glove devices found: ZG1J0001, ZG1K0003; specify one with `--glove <SN>`"},
      {"two gloves, no hand", {g1, g2}, {}, {},
       "multiple zarn_glove devices found: ZG1J0001, ZG1K0003; specify one with `--glove <SN>`"},
      {"no hand", {g1, h1}, {}, {}, "no active teleoperation session found: missing zarn_hand_2"},
      {"two hands", {g1, h, row("ZH2J0005", "zarn_hand_2")}, {}, {},
       "multiple zarn_hand_2 devices found: ZH2K0002, ZH2J0005; specify one with `--hand <SN>`"},
      {"no glove", {}, {}, {}, "no active teleoperation session found: missing zarn_glove"},
  };
  for (const auto& c : cases) {
    auto picked = pick_teleop_devices(OutputMode::Human, c.scan, c.glove, c.hand, io);
    // Folds a choice into "glove hand" and a failure into its error text, so one comparison serves
    // both kinds of case.
    EXPECT_EQ(picked ? picked->glove + " " + picked->hand : picked.error().alternate(), c.expected) << c.name;
  }
  ::close(null_fd);
}

// The same function on a pseudo-terminal: two gloves now open a menu instead of ending in an
// error.
TEST(TeleopDeviceChoice, AtATerminal) {
  console::set_colors_for_tests(console::Stream::Stderr, false);
  const std::vector<report::DiscoveredDevice> scan = {{.sn = "ZG1J0001", .device_type = "zarn_glove", .transport = "Udp"},
                                                      {.sn = "ZG1K0003", .device_type = "zarn_glove", .transport = "Udp"},
                                                      {.sn = "ZH2K0002", .device_type = "zarn_hand_2", .transport = "Udp"}};
  struct Case {
    const char* keys;
    std::string expected;
  };
  // ESC [ B is the cursor-down key and \r is Enter, so the first case moves from ZG1J0001 to
  // ZG1K0003 and accepts it. A lone ESC cancels the menu.
  for (const auto& c : {Case{"\x1b[B\r", "ZG1K0003 ZH2K0002"}, Case{"\x1b", "device selection cancelled"}}) {
    test::Pty pty;
    // The picker blocks until it gets a key, so it runs on its own thread while this one plays the
    // user.
    auto picked = std::async(std::launch::async, [&] {
      return pick_teleop_devices(OutputMode::Human, scan, std::nullopt, std::nullopt, pty.io());
    });
    // Waits for the menu to be drawn before typing, so the keys are sent to a prompt that is
    // already up.
    ASSERT_TRUE(pty.wait_for("Select a Glove")) << pty.screen();
    pty.type(c.keys);
    auto r = picked.get();
    EXPECT_EQ(r ? r->glove + " " + r->hand : r.error().alternate(), c.expected);
    if (r) {
      // The only hand is announced, not asked for.
      EXPECT_TRUE(pty.wait_for("Select a Hand 2")) << pty.screen();
      EXPECT_NE(pty.settled().find("ZH2K0002"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace record_plan_sim_test
}  // namespace zarn::cli::record
