// Device telemetry end to end: simulated devices connected through the SDK manager, the process's telemetry
// started once with its queue under a scratch home and its uploads played by a loopback analytics service.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <deque>

#include "manager/manager_support.hpp"
#include "telemetry/device_source/mtbf.hpp"
#include "telemetry/device_source/reassemble.hpp"
#include "telemetry/device_source/stream.hpp"
#include "telemetry/paths.hpp"
#include "telemetry/support.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/manager/connection_telemetry.hpp"
#include "zarn/sdk/telemetry/context.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"
#include "zarn/sim/telemetry_script.hpp"

namespace zarn::sdk::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using device_source::mtbf_entry;
using test::AnalyticsServer;
using test::eventually;

// One process-wide telemetry: a scratch home, the analytics service on loopback, started before the first test.
struct Service : ::testing::Environment {
  void SetUp() override {
    home = std::make_unique<test::TempDir>();
    server = std::make_unique<AnalyticsServer>();
    ::setenv("HOME", home->path().c_str(), 1);
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    ::setenv(std::string(kHostSetting).c_str(), server->url().c_str(), 1);
    ::setenv(std::string(kApiKeySetting).c_str(), "test-key", 1);
    ::unsetenv(std::string(kDisableSwitch).c_str());
    ::unsetenv(std::string(kNoUploadSwitch).c_str());
    ::unsetenv(std::string(kDeviceDisableSwitch).c_str());
    set_app_context(telemetry_config_from_env());
  }
  void TearDown() override { flush_telemetry(); }
  std::unique_ptr<test::TempDir> home;
  std::unique_ptr<AnalyticsServer> server;
};
Service* const service = static_cast<Service*>(::testing::AddGlobalTestEnvironment(new Service));

struct Uploaded {
  std::string event;
  nlohmann::json properties;
};

// Every event of one device the service has received, in the order it received them.
std::vector<Uploaded> uploaded(std::string_view serial) {
  const std::string sn = sha256_hex(serial);
  std::vector<Uploaded> out;
  for (const auto& request : service->server->requests()) {
    for (const auto& e : request.body["batch"]) {
      if (e["properties"].value("sn", "") == sn) out.push_back({e["event"], e["properties"]});
    }
  }
  return out;
}

std::size_t index_of(const std::vector<Uploaded>& events, std::string_view name, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].event == name) return i;
  }
  return events.size();
}

bool has(std::string_view serial, std::string_view name) {
  const auto events = uploaded(serial);
  return index_of(events, name) < events.size();
}

// The manager with the product telemetry, over the simulators' loopback discovery.
struct ProductManager {
  explicit ProductManager(std::vector<sim::Simulator*> sims)
      : manager(std::make_unique<SdkManager>(SdkManagerOptions{.client = &client,
                                                               .scan = sim::loopback_scan(std::move(sims)),
                                                               .telemetry = product_connection_telemetry(),
                                                               .shared_routes = nullptr,
                                                               .users = nullptr,
                                                               .background = nullptr})) {}
  ~ProductManager() {
    for (const auto& name : manager->registered_names()) (void)manager->disconnect(name);
  }
  bool connect(const sim::Simulator& s, std::string name) {
    auto dev = manager->connect_target(ConnectTarget::by_address(s.udp_address()), std::move(name), sdk::test::quick());
    EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().to_string());
    return dev.has_value();
  }
  client::DeviceManager client;
  std::unique_ptr<SdkManager> manager;
};

core::schemas::HmsCodesFrame hms(std::string_view fields) {
  auto frame = sim::parse_hms_frame(fields);
  EXPECT_TRUE(frame) << frame.error();
  return frame.value_or(core::schemas::HmsCodesFrame{});
}

// A glove whose event stream holds an important 0xFF02 of node 1 and a synthesized 0xFF01, with health codes
// (healthy at power_on_s 100 when the connection starts).
std::unique_ptr<sim::Simulator> scripted_glove(std::string sn) {
  return sdk::test::start_sim(std::move(sn), sim::DeviceType::Glove, [](sim::DeviceModel& m) {
    sim::TelemetrySetup setup;
    setup.packets = {*sim::parse_event_packet("id=0xff02,node=1,seq=4,flags=8,active_min=90,ts=unsynced"),
                     *sim::parse_event_packet("id=0xff01,seq=5,flags=4")};
    ASSERT_TRUE(sim::fit_telemetry(m, setup));
    ASSERT_TRUE(sim::fit_hms_frames(m, {hms("power_on_s=100,power_on_total_s=7200")}, 20));
  });
}

// Once the MTBF watch holds its stream: glove fault 11-05-2003 rises, then the glove is healthy again.
void raise_and_clear_a_fault(sim::Simulator& glove, std::string_view sn, const std::function<bool()>& raised) {
  ASSERT_TRUE(eventually([&] { return mtbf_entry(sn).has_value(); }, 60s));
  ASSERT_TRUE(sim::send_health_frame(
      glove.model(), hms("component=5,code=0x2003,fault_rising,power_on_s=100,power_on_total_s=7200,fault_free_sec=600")));
  ASSERT_TRUE(eventually(raised, 60s));
  ASSERT_TRUE(sim::send_health_frame(glove.model(), hms("power_on_s=700,power_on_total_s=7800,last_fall_s=50")));
  // The healthy frames have reached the tracker: the close then owes a final report.
  ASSERT_TRUE(eventually([&] {
    auto e = mtbf_entry(sn);
    return e && e->state == 0 && e->latest_power_on_s == 700;
  }, 60s));
}

TEST(DeviceTelemetryEndToEnd, AScriptedGloveUploadsItsSelftestAndBothMtbfReportsTheFinalOneBeforeTheClose) {
  auto glove = scripted_glove("ZG1E0001");
  ASSERT_TRUE(glove);
  ProductManager m({glove.get()});
  ASSERT_TRUE(m.connect(*glove, "glove"));
  ASSERT_TRUE(eventually([] { return has("ZG1E0001", "status.device_selftest"); }, 60s));
  raise_and_clear_a_fault(*glove, "ZG1E0001", [] { return has("ZG1E0001", "error.mtbf_report"); });
  ASSERT_TRUE(m.manager->disconnect("glove"));
  ASSERT_TRUE(eventually([] { return has("ZG1E0001", "behavior.connect_close"); }, 60s));

  const auto events = uploaded("ZG1E0001");
  const std::size_t selftest = index_of(events, "status.device_selftest");
  EXPECT_EQ(events[selftest].properties["payload"],
            nlohmann::json::parse(R"({"event_id":65282,"node_id":1,"active_min":90,"occurred_at_ms":null,)"
                                  R"("data_len":12,"important":true})"));
  EXPECT_EQ(index_of(events, "status.device_selftest", selftest + 1), events.size()) << "the synthesized one";
  const std::size_t rising = index_of(events, "error.mtbf_report");
  EXPECT_EQ(events[rising].properties["payload"],
            nlohmann::json::parse(R"({"error_codes":["11-05-2003"],"healthy_sec":600,"active_min":120})"));
  const std::size_t final_report = index_of(events, "error.mtbf_report", rising + 1);
  ASSERT_LT(final_report, events.size()) << "one report per rising edge, then the final one";
  EXPECT_EQ(events[final_report].properties["payload"],
            nlohmann::json::parse(R"({"error_codes":[],"healthy_sec":600,"active_min":130})"));
  EXPECT_EQ(final_report + 1, index_of(events, "behavior.connect_close")) << "the final report comes just before";
  EXPECT_EQ(mtbf_entry("ZG1E0001"), std::nullopt);
}

// The connection's first frame already carries a rising fault (then the frame repeats, no longer rising): the
// error-code log opened the stream before the MTBF watch, which is reported that frame all the same.
TEST(DeviceTelemetryEndToEnd, AFaultRisingInTheFirstFrameAfterTheConnectIsReported) {
  auto glove = sdk::test::start_sim("ZG1E0004", sim::DeviceType::Glove, [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::fit_hms_frames(
        m, {hms("component=5,code=0x2003,fault_rising,power_on_s=100,power_on_total_s=7200,fault_free_sec=600")}, 1));
  });
  ASSERT_TRUE(glove);
  ProductManager m({glove.get()});
  ASSERT_TRUE(m.connect(*glove, "glove"));
  ASSERT_TRUE(eventually([] { return has("ZG1E0004", "error.mtbf_report"); }, 60s));
  const auto events = uploaded("ZG1E0004");
  EXPECT_EQ(events[index_of(events, "error.mtbf_report")].properties["payload"],
            nlohmann::json::parse(R"({"error_codes":["11-05-2003"],"healthy_sec":600,"active_min":120})"));
}

TEST(DeviceTelemetryEndToEnd, WithDeviceTelemetryOffNothingOfTheDeviceIsUploadedAndEachEventIsLogged) {
  test::ScopedEnv off(std::string(kDeviceDisableSwitch), "1");
  rt::log::Capture logs;
  auto glove = scripted_glove("ZG1E0002");
  ASSERT_TRUE(glove);
  ProductManager m({glove.get()});
  ASSERT_TRUE(m.connect(*glove, "glove"));
  ASSERT_TRUE(eventually([&] {
    return logs.contains(rt::log::Level::Debug, device_source::kTarget,
                         "[telemetry] 设备事件不上报 node=1 id=0xFF02 seq=4 12 字节 重要=true 合成=false");
  }, 60s));
  EXPECT_TRUE(logs.contains(rt::log::Level::Debug, device_source::kTarget,
                            "[telemetry] 设备埋点已挂载 contract=v1 上报=关闭, 事件只进日志"));
  raise_and_clear_a_fault(*glove, "ZG1E0002", [] {
    auto e = mtbf_entry("ZG1E0002");
    return e && e->state == 1;
  });
  ASSERT_TRUE(m.manager->disconnect("glove"));
  ASSERT_TRUE(eventually([] { return has("ZG1E0002", "behavior.connect_close"); }, 60s));
  EXPECT_FALSE(has("ZG1E0002", "status.device_selftest"));
  EXPECT_FALSE(has("ZG1E0002", "error.mtbf_report"));
  EXPECT_EQ(mtbf_entry("ZG1E0002"), std::nullopt) << "the close removes the entry all the same";
}

TEST(DeviceTelemetryEndToEnd, OnlyGlovesAndZh2HandsWithHmsCodesAreSubscribedToThemWhileEveryDeviceGetsTheStream) {
  rt::log::Capture logs;
  auto zh1 = sdk::test::start_sim("ZH1E0003", sim::DeviceType::Zh1, [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::fit_hms_frames(m, {}, 20));
    ASSERT_TRUE(sim::fit_telemetry(m, {}));
  });
  auto glove = sdk::test::start_sim("ZG1E0003", sim::DeviceType::Glove, [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::fit_telemetry(m, {}));
  });
  auto zh2 = sdk::test::start_sim("ZH2E0003", sim::DeviceType::Zh2, [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::fit_hms_frames(m, {}, 20));
    ASSERT_TRUE(sim::fit_telemetry(m, {}));
  });
  ASSERT_TRUE(zh1 && glove && zh2);
  ProductManager m({zh1.get(), glove.get(), zh2.get()});
  m.connect(*zh1, "zh1");
  ASSERT_TRUE(m.connect(*glove, "glove"));
  m.connect(*zh2, "zh2");
  for (auto* s : {zh1.get(), glove.get(), zh2.get()}) {
    EXPECT_TRUE(eventually([&] { return sim::subscriptions(s->model(), "telemetry/events") == 1; }, 60s))
        << s->model().identity().sn;
  }
  // The ZH2's error-code log and MTBF watch share the client's one stream; the watch then owns the tracker's entry.
  ASSERT_TRUE(eventually([&] { return sim::subscriptions(zh2->model(), "hms_codes") == 1; }, 60s));
  ASSERT_TRUE(eventually([] { return mtbf_entry("ZH2E0003").has_value(); }, 60s));
  EXPECT_EQ(sim::subscriptions(zh1->model(), "hms_codes"), 0u);
  EXPECT_FALSE(mtbf_entry("ZH1E0003"));
  EXPECT_FALSE(mtbf_entry("ZG1E0003"));
  EXPECT_FALSE(logs.contains(rt::log::Level::Debug, device_source::kTarget, "[telemetry] hms_codes 订阅失败"));
}

// A scripted source: frames, lag reports and then the close.
struct Script {
  std::deque<std::expected<client::StreamMessage, client::ClientError>> items;
};
asio::awaitable<std::expected<client::StreamMessage, client::ClientError>> next_item(Script* s) {
  if (s->items.empty()) co_return std::unexpected(client::ClientError::of(client::ClientError::Kind::Disconnected));
  auto item = std::move(s->items.front());
  s->items.pop_front();
  co_return item;
}
std::expected<client::StreamMessage, client::ClientError> frame(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}
std::expected<client::StreamMessage, client::ClientError> lag(std::uint64_t n) {
  auto e = client::ClientError::of(client::ClientError::Kind::Lagged);
  e.count = n;
  return std::unexpected(e);
}

TEST(DeviceTelemetryStreams, ALagClearsTheOpenSlotsAndReadingGoesOnUntilTheClose) {
  test::ScopedEnv off(std::string(kDeviceDisableSwitch), "1");
  rt::log::Capture logs;
  Script events;
  events.items = {frame(*sim::parse_event_packet("id=0xff03,seq=1;id=0xff04,node=2,seq=7")), lag(3),
                  frame(*sim::parse_event_packet("id=0xff03,seq=2,flags=1")),
                  frame(*sim::parse_event_packet("id=0xff01,seq=3"))};
  auto runtime = rt::Runtime::current_thread();
  runtime->block_on(device_source::event_stream_loop([&] { return next_item(&events); }, "ZG1L0001"));
  EXPECT_TRUE(logs.contains(rt::log::Level::Warn, device_source::kTarget,
                            "[telemetry] 埋点事件流落后丢 3 包, 清掉 2 个未凑满的槽后继续"));
  EXPECT_EQ(logs.count(rt::log::Level::Debug, device_source::kTarget, "[telemetry] 设备事件不上报"), 1u);
  EXPECT_TRUE(logs.contains(rt::log::Level::Debug, device_source::kTarget,
                            "[telemetry] 设备埋点流结束, 收 4 条报 0 条 丢 DropCounts { orphan_continuation: 1, "
                            "seq_gap: 0, replaced_incomplete: 0, unknown_event: 0, lagged_partial: 2 }"));

  // The health codes' loop: a lag is only told, and the frames after it still move the entry.
  register_device_context("ZG1L0001", {});
  const std::uint64_t generation = lookup_device_context("ZG1L0001")->registration_seq;
  device_source::mtbf_start("ZG1L0001", generation, device_source::kFamilyGlove);
  auto bytes = [](const core::schemas::HmsCodesFrame& f) {
    std::vector<std::uint8_t> out;
    core::serialize_postcard(f, out);
    return out;
  };
  Script codes;
  codes.items = {frame(bytes(hms("component=5,code=0x2003,power_on_s=10"))), lag(2), frame({0xFF}),
                 frame(bytes(hms("power_on_s=70,power_on_total_s=600")))};
  runtime->block_on(device_source::mtbf_frame_loop([&] { return next_item(&codes); }, "ZG1L0001", generation));
  EXPECT_TRUE(logs.contains(rt::log::Level::Warn, device_source::kTarget, "[telemetry] hms_codes 流落后丢 2 帧, MTBF 继续收"));
  EXPECT_TRUE(logs.contains(rt::log::Level::Debug, device_source::kTarget, "[telemetry] hms_codes 帧解码失败 (1 字节): "));
  EXPECT_EQ(device_source::mtbf_take_final("ZG1L0001"), (MtbfReport{{}, 60, 10}));
  unregister_device_context("ZG1L0001");
}

}  // namespace
}  // namespace zarn::sdk::telemetry
