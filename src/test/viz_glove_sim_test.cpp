// The glove's live streams against the simulated glove through the SDK manager: the hand side, the rate
// requests and their reports (also from a firmware without rate control on some topics), and a whole run of the
// source and the render loop into the glove viewer, then the stop.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "device/sdk_manager.hpp"
#include "device/session.hpp"
#include "viz/glove/source.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sim/loopback_scan.hpp"
#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"
#include "zarn/velna/sink.hpp"

namespace zarn::cli::viz {
namespace {

// A simulated glove, its rate control withheld on the given topics, behind an SDK manager of its own.
struct Glove {
  explicit Glove(std::vector<std::string_view> without_rate_control = {}) {
    // Static, so that the gloves built in one process get different serial numbers, starting with
    // 8100 + 101 = 8201.
    static int next = 100;
    sim::SimOptions o;
    o.identity.type = sim::DeviceType::Glove;
    o.identity.hand = sim::Handedness::Left;
    o.identity.sn = "ZG1J" + std::to_string(8100 + ++next);
    // Port 0 asks the system for a free port, so the tests do not depend on a fixed one.
    o.discovery_port = 0;
    o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
    auto s = sim::Simulator::start(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    sim = std::move(*s);
    // Withheld before the connection below, so the session meets a device that never offered these
    // rate controls.
    for (auto topic : without_rate_control) EXPECT_TRUE(sim->model().withhold_rate_control(topic));
    sdk_manager = std::make_unique<sdk::SdkManager>(sdk::SdkManagerOptions{
        .client = &client,
        .scan = sim::loopback_scan({sim.get()}),
        .telemetry = std::make_shared<sdk::RecordedConnectionTelemetry>(),
        .shared_routes = nullptr,
        .users = nullptr,
        .background = nullptr});
    manager = std::make_unique<device::SdkDeviceManager>(*sdk_manager);
    auto dev = device::connect_device({*manager, OutputMode::Jsonl}, {.sn = {}, .address = sim->udp_address(), .handedness = {}},
                                      "viz");
    EXPECT_TRUE(dev) << (dev ? "" : dev.error().alternate());
    // On failure the handle stays empty, and the tests assert on it before they call device(),
    // which dereferences it.
    if (dev) handle = std::move(*dev);
  }
  ~Glove() {
    // Empty when the connection failed or when a test has moved the handle into a source, which
    // then closes the session itself.
    if (handle) device::close_device_session(*manager, std::move(handle));
  }
  const sdk::Device& device() const { return *handle->sdk(); }

  // The order matters: members are destroyed last to first, so the handle goes before its
  // managers. manager refers to *sdk_manager, and that one holds a pointer to client and scans
  // sim.
  std::unique_ptr<sim::Simulator> sim;
  client::DeviceManager client;
  std::unique_ptr<sdk::SdkManager> sdk_manager;
  std::unique_ptr<device::SdkDeviceManager> manager;
  device::DeviceHandle handle;
};

struct Recorded {
  std::vector<std::string> lines, warnings;
  // The callbacks capture this, so the object has to stay in place for as long as a source or loop
  // uses them.
  VizSinks sinks() {
    return {.line = [this](std::string_view t) { lines.emplace_back(t); },
            .warn = [this](std::string_view t) { warnings.emplace_back(t); }};
  }
};

// Resource values are set as encoded bytes: postcard writes a string as its length and then its
// characters, so "L" becomes 01 4C.
std::vector<std::uint8_t> postcard(const std::string& s) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(s, out);
  return out;
}

TEST(VizGloveSim, HandSide) {
  Glove g;
  ASSERT_TRUE(g.handle);
  Recorded rec;
  EXPECT_EQ(read_glove_hand_side(g.device(), rec.sinks()), "left");
  // The text is matched as it stands, without trimming, so the leading space in " left" makes it
  // unknown.
  for (auto [text, side] : {std::pair<std::string, std::string>{"L", "left"}, {"R", "right"}, {" left", "unknown"}}) {
    ASSERT_TRUE(g.sim->model().set_value("hand_side", postcard(text)));
    EXPECT_EQ(read_glove_hand_side(g.device(), rec.sinks()), side) << "'" << text << "'";
  }
  // An unrecognised value is not worth a warning; a failed read, provoked next by removing the
  // resource, is.
  EXPECT_TRUE(rec.warnings.empty());
  ASSERT_TRUE(g.sim->model().remove_resource("hand_side"));
  EXPECT_EQ(read_glove_hand_side(g.device(), rec.sinks()), "unknown");
  ASSERT_EQ(rec.warnings.size(), 1u);
  // Only the start is compared because the rest is the text of the underlying read error.
  EXPECT_TRUE(rec.warnings[0].starts_with("failed to read Zarn Glove hand side: ")) << rec.warnings[0];
}

TEST(VizGloveSim, RateReportsFollowTheFirmwaresRateControl) {
  const std::string firmware =
      "Zarn Glove firmware does not support rate control; default stream rates remain active. Viewer updates remain "
      "capped at 60 Hz.";
  const std::string some =
      "Zarn Glove rate control is unavailable for some streams; default stream rates remain active. Viewer updates "
      "remain capped at 60 Hz.";
  struct Case {
    std::vector<std::string_view> withheld;  // the device's own topics (emf_poses rides on emf_raw_data)
    std::vector<std::string> lines, warnings;
  };
  // When some topics lack rate control, the others still get their line and one warning stands for
  // the rest. When all four lack it, no line appears and the warning is about the firmware as a
  // whole.
  const std::vector<Case> cases = {
      {{}, {"Stream: emf_poses at 60 Hz", "Stream: tactile at 60 Hz", "Stream: tactile_zones at 60 Hz", "Stream: imu_raw/palm at 60 Hz"}, {}},
      {{"emf_raw_data", "tactile", "tactile_zones", "imu_raw/palm"}, {}, {firmware}},
      {{"tactile", "imu_raw/palm"}, {"Stream: emf_poses at 60 Hz", "Stream: tactile_zones at 60 Hz"}, {some}},
  };
  for (const auto& c : cases) {
    Glove g(c.withheld);
    ASSERT_TRUE(g.handle);
    auto streams = subscribe_glove_streams(g.device());
    ASSERT_TRUE(streams) << streams.error().alternate();
    Recorded rec;
    // The rate requests are made and reported while the source is built, so the records can be
    // compared at once. The handle is not moved, so the glove still closes the session; the
    // source, declared later, is destroyed first.
    GloveStreamSource source = make_glove_source(std::move(*streams), *g.manager, g.handle, make_viz_config(), rec.sinks());
    EXPECT_EQ(rec.lines, c.lines);
    EXPECT_EQ(rec.warnings, c.warnings);
  }
}

// The entity paths of the static transforms logged.
std::vector<std::string> static_transform_paths(const std::vector<velna::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    if (m.is_static && m.component("Transform3D.translation") != nullptr) out.push_back(m.entity_path);
  }
  return out;
}

TEST(VizGloveSim, ARunLogsIntoTheGloveViewerAndTheStopReleasesEverything) {
  Glove g;
  ASSERT_TRUE(g.handle);
  // Read now because the handle is moved into the source below, after which device() must not be
  // called.
  const std::string name = g.device().name();
  auto streams = subscribe_glove_streams(g.device());
  ASSERT_TRUE(streams) << streams.error().alternate();
  Recorded rec;
  const VizConfig config = make_viz_config();
  GloveStreamSource source = make_glove_source(std::move(*streams), *g.manager, std::move(g.handle), config, rec.sinks());
  EXPECT_EQ(rec.lines.size(), 4u);
  const auto hub = sdk::subscription_hub();
  // Held by the source (the pipeline's own handlers hold some of them too).
  for (std::string_view topic : GLOVE_STREAM_TOPICS) {
    // Among the subscribed topics, tactile is counted in the hub as a real one and the others as
    // virtual ones, so each needs the matching counter. An absent topic counts as 0.
    const bool virtual_topic = topic != "tactile";
    EXPECT_GE((virtual_topic ? hub->virtual_ref_count(name, topic) : hub->real_ref_count(name, topic)).value_or(0), 1u) << topic;
  }
  EXPECT_GE(hub->real_ref_count(name, "tactile_zones").value_or(0), 1u);
  EXPECT_GE(hub->real_ref_count(name, "imu_raw/palm").value_or(0), 1u);

  auto sink = std::make_shared<velna::MemorySink>();
  GloveLogState state{*velna::RecordingStreamBuilder("Zarn Glove").batcher(velna::BatcherConfig::never()).open(sink), std::nullopt};
  // Has to be listening before SIGINT is raised below, because the signal's default action would
  // end the test process.
  GloveCtrlC ctrl_c = rt::CtrlC::listen();
  rt::RuntimeOptions options;
  options.workers = 2;
  auto runtime = *rt::Runtime::multi_thread(options);
  // The lambda captures by reference and the coroutine reads those captures through it; this holds
  // because block_on does not return before the coroutine has ended.
  const GloveLoopEnd end = runtime->block_on([&]() -> asio::awaitable<GloveLoopEnd> {
    auto loop = rt::spawn(run_glove_render_loop(source, glove_viewer_logger(state), ctrl_c,
                                                duration_from_rate(config.render_rate_hz), rec.sinks()));
    // tf_static comes once a second: this sees it at least twice.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2600));
      std::raise(SIGINT);
    }).detach();
    // The loop works on the source by reference, so it must have ended before the source is
    // stopped.
    auto r = co_await loop.join();
    co_await stop_glove_source(source);
    co_return std::move(r.value());
  }());
  // An interrupt is a normal end of the loop and not an error.
  EXPECT_TRUE(end.result().has_value()) << end.result().error().alternate();
  // Turns each warning into a failure of its own, so that its text shows in the test output.
  for (const auto& w : rec.warnings) ADD_FAILURE() << "warning: " << w;

  ASSERT_TRUE(state.stream.flush());
  const auto messages = sink->take().value();
  const auto statics = static_transform_paths(messages);
  // Without this check an empty list would pass the comparison below, as 0 == 0.
  ASSERT_FALSE(statics.empty()) << "tf_static was drawn";
  // A path logged twice would make the set smaller than the list.
  EXPECT_EQ(std::set<std::string>(statics.begin(), statics.end()).size(), statics.size())
      << "an unchanged tf_static is drawn once";
  std::set<std::string> live;
  for (const auto& m : messages) {
    // Counts distinct paths and not messages, so one busy stream cannot satisfy the check by
    // itself.
    if (!m.is_static && m.kind == velna::MessageKind::Data) live.insert(m.entity_path);
  }
  EXPECT_GT(live.size(), 3u) << "the live streams were drawn";

  // Nothing of the source is left in the hub, and the session is closed.
  for (std::string_view topic : {"tf_static", "tf", "emf_poses", "hand_skeleton", "tactile_point_cloud"}) {
    EXPECT_FALSE(hub->virtual_ref_count(name, topic).value_or(0)) << topic;
  }
  // These are the real topics, including emf_raw_data, on which emf_poses rides: the stop has to
  // release the underlying subscriptions as well as the virtual ones.
  for (std::string_view topic : {"tactile", "tactile_zones", "imu_raw/palm", "emf_raw_data"}) {
    EXPECT_FALSE(hub->real_ref_count(name, topic).value_or(0)) << topic;
  }
  // The glove's own handle was moved away, so it is the stop of the source that closed the
  // session.
  EXPECT_TRUE(g.sdk_manager->registered_names().empty());
  EXPECT_FALSE(source.device);
}

}  // namespace
}  // namespace zarn::cli::viz
