// `zarn viz` run in process against simulated devices found by the loopback scan: the device choice, the type
// gate, the ZH2's fingertip presence reads and stream checks, each ending where a test can see it (an error,
// or the viewer address refused after connect and prepare), with the session closed every time.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "commands/command.hpp"
#include "zarn/client/message_types.hpp"
#include "commands/viz/presence.hpp"
#include "commands/viz/scan.hpp"
#include "test/sim_devices.hpp"
#include "zarn/sim/fingertip_sensors.hpp"
#include "zarn/sim/node_online.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::cli {
namespace {

using namespace std::chrono_literals;

// The defaults describe a ZH2 without fingertip sensors or faults, so a test names just the serial
// and whatever differs.
struct SimDevice {
  std::string sn;
  sim::DeviceType type = sim::DeviceType::Zh2;
  bool fingertips = false;
  sim::Faults faults = {};
};

// Starts one simulator in this process. A failure is recorded with EXPECT, because ASSERT cannot
// return from a function with a result, and comes back as null. The tests therefore check the
// pointer with ASSERT_TRUE before they use it.
std::unique_ptr<sim::Simulator> start(SimDevice dev) {
  sim::SimOptions o;
  o.identity.sn = dev.sn;
  o.identity.type = dev.type;
  o.discovery_port = 0;
  o.faults = dev.faults;
  auto s = sim::Simulator::start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) return nullptr;
  if (dev.fingertips) {
    EXPECT_TRUE(sim::fit_fingertip_sensors((*s)->model(), 7));
  }
  return std::move(*s);
}

// What one run leaves behind: its result, its standard error text and its duration, which the
// retry test holds against the gaps between reads.
struct VizRun {
  CommandResult result;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// `viz` with these options; --lan and --bind together make the run stop where the viewer would start.
VizRun run(test::SimDevices& d, VizArgs args, OutputMode mode = OutputMode::Jsonl) {
  CommandEnv env;
  env.output_mode = mode;
  env.devices = &d.manager;
  // Capturing starts before the command and must be ended by GetCapturedStderr, since gtest allows
  // one stderr capture at a time.
  testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_viz(env, args);
  // The time is taken before the captured text is fetched, so the duration covers run_viz alone.
  const auto took = std::chrono::steady_clock::now() - t0;
  return {std::move(r), testing::internal::GetCapturedStderr(), took};
}

// The address check refuses `lan` together with `bind`, so the error "--bind cannot be used with
// --lan" tells a test that every earlier step let the run pass. Zeroing is off unless a test sets
// no_zero back to false.
VizArgs stop_at_viewer(std::optional<std::string> sn = std::nullopt) {
  return {.sn = std::move(sn), .lan = true, .bind = "127.0.0.1", .no_open = true, .no_zero = true};
}

// A run that succeeds by surprise gives "(success)", which matches no expected error and so fails
// the comparison with a readable text.
std::string error_of(const VizRun& r) { return r.result ? std::string("(success)") : r.result.error().alternate(); }

TEST(VizCandidates, GlovesAndZh2HandsInScanOrderEachSerialOnce) {
  auto row = [](std::string sn, std::string type) {
    return device::DiscoveredDevice{.sn = std::move(sn), .device_type = std::move(type), .transport = "Udp",
                                    .address = {}, .usb_port = {}, .ip = {}};
  };
  // Of the five rows, zarn_hand and unknown are dropped for their type and the second ZH2K0001 as
  // a repeat, which leaves ZH2K0001 and then ZG1J0002 in the order they were scanned.
  const std::vector<device::DiscoveredDevice> scanned = {
      row("ZH2K0001", "zarn_hand_2"), row("ZH1K0001", "zarn_hand"), row("ZG1J0002", "zarn_glove"),
      row("ZH2K0001", "zarn_hand_2"), row("XX", "unknown")};
  std::vector<std::string> kept;
  for (const auto& r : viz::viz_candidates(scanned)) kept.push_back(r.sn);
  EXPECT_EQ(kept, (std::vector<std::string>{"ZH2K0001", "ZG1J0002"}));
}

TEST(VizCommand, AZh1IsRefusedAfterItsSessionIsClosed) {
  auto zh1 = start({.sn = "ZH1K0003", .type = sim::DeviceType::Zh1});
  ASSERT_TRUE(zh1);
  // The simulators are passed as raw pointers. Declaring them before `d` keeps them alive until
  // `d` is destroyed.
  test::SimDevices d({zh1.get()});
  const auto r = run(d, stop_at_viewer("ZH1K0003"));
  EXPECT_EQ(error_of(r), "ZH1K0003 is zarn_hand; zarn viz supports zarn_hand_2 and zarn_glove");
  // No name may stay registered after an error return either, or the session would outlive the
  // command.
  EXPECT_TRUE(d.sdk.registered_names().empty());
}

TEST(VizCommand, ScanOffersEachDeviceOnceAndJsonModesNeedSnForTwo) {
  auto a = start({.sn = "ZH2K0007"});
  // A second simulator with the same serial stands for one device that the scan finds twice.
  auto twin = start({.sn = "ZH2K0007"});
  auto glove = start({.sn = "ZG1J0008", .type = sim::DeviceType::Glove});
  ASSERT_TRUE(a && twin && glove);
  {
    // Two answers with one serial make one candidate, so the run needs no --sn and gets as far as
    // the viewer address.
    test::SimDevices d({a.get(), twin.get()});
    const auto r = run(d, stop_at_viewer());
    EXPECT_EQ(error_of(r), "--bind cannot be used with --lan") << r.err;
    EXPECT_TRUE(d.sdk.registered_names().empty());
  }
  {
    // Two different serials leave a real choice. The JSON lines mode cannot ask for it, so the
    // error has to point to --sn.
    test::SimDevices d({a.get(), glove.get()});
    const auto r = run(d, stop_at_viewer());
    EXPECT_NE(error_of(r).find("--sn"), std::string::npos) << error_of(r);
  }
  {
    test::SimDevices none({});
    EXPECT_EQ(error_of(run(none, stop_at_viewer())), "no Zarn Hand 2 or Zarn Glove device found");
  }
}

TEST(VizCommand, NodeOnlineIsReadUntilEveryFingertipWasSeen) {
  auto hand = start({.sn = "ZH2K0011", .fingertips = true});
  ASSERT_TRUE(hand);
  // The script holds one answer per read. The first two do not yet show every fingertip and the
  // third does, so the reads must stop there.
  sim::set_node_online_script(hand->model(), *sim::parse_node_online_script("0x10,0x10,0x01FFFFFF"));
  test::SimDevices d({hand.get()});
  const auto r = run(d, stop_at_viewer("ZH2K0011"));
  EXPECT_EQ(error_of(r), "--bind cannot be used with --lan") << r.err;
  // Three reads prove both sides: the command went on after the incomplete answers, and it did not
  // read again after the complete one.
  EXPECT_EQ(sim::node_online_reads(hand->model()), 3u);
  EXPECT_EQ(r.err.find("tactile"), std::string::npos) << r.err;
  EXPECT_TRUE(d.sdk.registered_names().empty());
}

TEST(VizCommand, UnreadableNodeOnlineTreatsEveryFingerAsPresentAndSkipsZeroing) {
  auto hand = start({.sn = "ZH2K0012", .fingertips = true});
  ASSERT_TRUE(hand);
  // An entry without a value makes the read fail, and here no attempt ever gets a value.
  sim::set_node_online_script(hand->model(), {std::nullopt});
  test::SimDevices d({hand.get()});
  VizArgs args = stop_at_viewer("ZH2K0012");
  // Zeroing is asked for here, so its absence can come only from the unknown presence and not from
  // the option.
  args.no_zero = false;
  const auto r = run(d, args);
  EXPECT_EQ(error_of(r), "--bind cannot be used with --lan") << r.err;
  EXPECT_EQ(sim::node_online_reads(hand->model()), viz::kNodeOnlineAttempts);
  // The gaps lie between the reads, so eleven attempts wait ten times. This is a lower bound,
  // which a slow machine cannot break.
  EXPECT_GE(r.took, 10 * viz::kNodeOnlineGap) << "ten gaps between eleven reads";
  EXPECT_NE(r.err.find("warning: tactile node presence is unknown; tactile zeroing is skipped: failed to read "
                       "node_online for tactile resources: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("metadata unavailable"), std::string::npos) << "metadata read for all five: " << r.err;
  // No fingertip module was asked anything: no status query, no calibrate command.
  std::size_t calibrations = 0;
  // The simulator's log of received frames is the evidence, because a command sent by mistake need
  // not show up in the output.
  for (const auto& f : hand->log().received()) {
    // Counts SET frames for node ids that are multiples of five above zero: 5 and 10 count, 0 and
    // 7 do not.
    if (f.header.msg_type == client::msg::SET && f.header.node_id % 5 == 0 && f.header.node_id > 0) ++calibrations;
  }
  EXPECT_EQ(calibrations, 0u);
}

TEST(VizCommand, AHandWithoutFingertipsShowsJointsOnlyWithoutReadingNodeOnline) {
  auto hand = start({.sn = "ZH2K0013"});
  ASSERT_TRUE(hand);
  // Any read would fail under this script, and the zero count below shows that none was tried.
  // Without fingertip topics there is no presence to ask for.
  sim::set_node_online_script(hand->model(), {std::nullopt});
  test::SimDevices d({hand.get()});
  const auto r = run(d, stop_at_viewer("ZH2K0013"));
  EXPECT_EQ(error_of(r), "--bind cannot be used with --lan") << r.err;
  EXPECT_EQ(sim::node_online_reads(hand->model()), 0u);
  EXPECT_NE(r.err.find("warning: tactile unavailable; starting joint-only visualization"), std::string::npos) << r.err;
}

TEST(VizCommand, EveryStreamRefusedIsTheSixLineError) {
  sim::Faults refuse;
  sim::ReplyRule sub;
  // The rule matches subscribe requests alone, so connecting still works and the run fails at its
  // streams.
  sub.request_type = client::msg::SUB;
  sub.status = 4;
  refuse.rules.push_back(sub);
  auto hand = start({.sn = "ZH2K0014", .faults = refuse});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  const auto r = run(d, stop_at_viewer("ZH2K0014"));
  const std::string e = error_of(r);
  // The run ends with this error and not with the --bind refusal, so the streams are checked
  // before the viewer address.
  EXPECT_TRUE(e.starts_with("zarn viz cannot start because all real-time data streams are unavailable:\n  joint state: "))
      << e;
  // This hand was started without fingertip sensors, yet the pinky still gets a line of its own in
  // the error.
  EXPECT_NE(e.find("\n  pinky fingertip: subscription unavailable"), std::string::npos) << e;
  EXPECT_NE(r.err.find("warning: joint_states unavailable: subscription failed: "), std::string::npos) << r.err;
  EXPECT_TRUE(d.sdk.registered_names().empty());
}

// A whole run: `viz` on a thread of its own until the test has done `act` (once the device streams) and pressed
// Ctrl+C.
struct LiveRun {
  CommandResult result;
  std::string out;
  std::string err;
};

// run_viz blocks until it is stopped, so it needs a thread of its own while this one waits, acts
// and raises the signal. Both output captures begin before that thread starts, so that no early
// line is lost.
LiveRun run_live(test::SimDevices& d, sim::Simulator& device, VizArgs args, const std::function<void()>& act,
                 OutputMode mode = OutputMode::Jsonl) {
  CommandEnv env;
  env.output_mode = mode;
  env.devices = &d.manager;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Written by the viz thread and read here only after join(), which orders the two accesses
  // without a lock.
  std::optional<CommandResult> result;
  std::thread viz([&] { result = run_viz(env, args); });
  // Streaming for a second: the viewer is up and the loop runs (Ctrl+C is handled from the model load on).
  sim::test::eventually([&] { return !device.streams().empty(); }, 20s);
  std::this_thread::sleep_for(1s);
  act();
  // SIGINT goes to the whole process, and without a handler it would end the test program. That is
  // why the wait for a running viewer comes first.
  std::raise(SIGINT);
  viz.join();
  LiveRun r{std::move(*result), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}

VizArgs live_args(std::string sn) {
  return {.sn = std::move(sn), .lan = false, .bind = std::nullopt, .no_open = true, .no_zero = true};
}

TEST(VizCommandLive, CtrlCEndsARunWithSuccessAfterOneReportLine) {
  auto hand = start({.sn = "ZH2K0015"});
  ASSERT_TRUE(hand);
  test::SimDevices d({hand.get()});
  const auto r = run_live(d, *hand, live_args("ZH2K0015"), [] {});
  ASSERT_TRUE(r.result) << r.result.error().alternate() << "\n" << r.err;
  EXPECT_EQ(*r.result, 0);
  // Scripts read standard output, so it must hold the one report line and nothing else; the notes
  // for people go to standard error.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // The expected text stops before the port, which may differ from run to run.
  EXPECT_TRUE(r.out.starts_with(R"({"status":"running","device":{"sn":"ZH2K0015","handedness":"right"},"viewer":{"url":"http://127.0.0.1:)"))
      << r.out;
  EXPECT_NE(r.err.find("Stream: joint_states at 60 Hz"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Press Ctrl+C to stop."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Using a standard model"), std::string::npos) << "not in the JSON modes: " << r.err;
  EXPECT_TRUE(d.sdk.registered_names().empty());

  // In human mode the report is two lines on standard error, and the built-in model is said to be standard.
  const auto human = run_live(d, *hand, live_args("ZH2K0015"), [] {}, OutputMode::Human);
  ASSERT_TRUE(human.result) << human.result.error().alternate();
  // The second run uses the same simulator and device manager, so it also shows that the first one
  // left them fit for another connection.
  EXPECT_EQ(human.out, "");
  EXPECT_NE(human.err.find("warning: Using a standard model for visualization."), std::string::npos) << human.err;
  EXPECT_NE(human.err.find("Device: ZH2K0015 (right)"), std::string::npos) << human.err;
}

TEST(VizCommandLive, ADisconnectedDeviceEndsTheRunWithItsError) {
  auto hand = start({.sn = "ZH2K0016"});
  auto glove = start({.sn = "ZG1J0017", .type = sim::DeviceType::Glove});
  ASSERT_TRUE(hand && glove);
  struct Case {
    sim::Simulator* device;
    std::string sn;
    std::string error;
  };
  for (const Case& c : {Case{hand.get(), "ZH2K0016", "device disconnected: all device streams ended"},
                        Case{glove.get(), "ZG1J0017", "all Zarn Glove data streams ended"}}) {
    test::SimDevices d({c.device});
    const auto r = run_live(d, *c.device, live_args(c.sn), [&] {
      c.device->disconnect();
      // The wait comes before run_live raises SIGINT, so the lost streams get the chance to end
      // the run first.
      std::this_thread::sleep_for(3s);  // the session's time-out ends every stream
    });
    // Ctrl+C alone would give "(success)", so the error text proves that the lost streams ended
    // the run. The braces build a VizRun, whose duration plays no part here.
    EXPECT_EQ(error_of({r.result, r.err, {}}), c.error) << r.err;
    EXPECT_TRUE(d.sdk.registered_names().empty()) << c.sn;
  }
}

}  // namespace
}  // namespace zarn::cli
