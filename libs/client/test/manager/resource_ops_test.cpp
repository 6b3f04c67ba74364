// Raw reads and writes by path: the look-up rule, what reaches a custom backend, and the native route
// against the simulator.

#include "zarn/client/manager/resource_ops.hpp"

#include <gtest/gtest.h>

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "path_backend.hpp"
#include "sim_support.hpp"
#include "zarn/client/manager/session_liveness.hpp"

namespace zarn::client::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ResourceOps, OneLeadingSlashIsIgnoredAndNothingElse) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"rate/request", {}}, {"hw_version", {}}});
  auto dev = custom_device(backend);
  auto plain = find_resource(*dev, "rate/request");
  ASSERT_TRUE(plain);
  EXPECT_EQ(find_resource(*dev, "/rate/request"), plain);
  EXPECT_FALSE(find_resource(*dev, "//rate/request"));
  EXPECT_FALSE(find_resource(*dev, "Rate/Request"));
  EXPECT_FALSE(find_resource(*dev, "rate/request/"));
  EXPECT_EQ(capability_resources(*dev), backend->capability().resources);
}

TEST(ResourceOps, CustomBackendGetsTheCallersPathUnchanged) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"x", {7, 8}}});
  auto dev = custom_device(backend);
  EXPECT_EQ(get_raw(*dev, "/x"), (Bytes{7, 8}));
  const Bytes payload{1, 2, 3};
  ASSERT_TRUE(set_raw(*dev, "x", payload));
  EXPECT_EQ(get_raw(*dev, "x"), payload);
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"/x", "x", "x"}));
}

TEST(ResourceOps, ACustomBackendsStreamReachesItsHandleAndItsDropReleasesTheIdOnce) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"x", {}}});
  auto dev = custom_device(backend);
  auto s = subscribe_raw(dev, "/x");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(backend->seen(), (std::vector<std::string>{"/x"}));
  EXPECT_EQ(s->path(), "/x");
  EXPECT_EQ(s->device(), dev);
  backend->send_on_streams({4, 2});
  auto m = s->blocking_recv();
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(**m, (Bytes{4, 2}));
  const std::uint16_t id = s->stream_id();
  {
    RawStream moved = std::move(*s);
  }
  s = std::unexpected(ClientError::of(ClientError::Kind::NoData));
  EXPECT_EQ(backend->released(), (std::vector<std::uint16_t>{id}));
}

TEST(ResourceOps, AnUnknownPathIsRefusedWithTheCallersTextBeforeTheBackendIsAsked) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"x", {}}});
  auto dev = custom_device(backend);
  for (std::string_view path : {"/nope", "//x", "X"}) {
    EXPECT_EQ(get_raw(*dev, path), std::unexpected(ClientError::path_not_found(std::string(path))));
    EXPECT_EQ(set_raw(*dev, path, Bytes{1}), std::unexpected(ClientError::path_not_found(std::string(path))));
    EXPECT_EQ(subscribe_raw(dev, path).error(), ClientError::path_not_found(std::string(path)));
  }
  EXPECT_TRUE(backend->seen().empty());
}

TEST(ResourceOps, ABackendErrorComesBackUnchanged) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"x", {}}});
  ResourceEntry missing;  // in the table, unknown to the backend
  missing.path = "missing";
  backend->table().resources.push_back(missing);
  auto dev = custom_device(backend);
  EXPECT_EQ(get_raw(*dev, "missing"), std::unexpected(ClientError::of(ClientError::Kind::NoData)));
}

TEST(ResourceOps, ConnectCustomCopiesTheWholeCapabilityCachesIncluded) {
  auto backend = std::make_shared<PathBackend>(std::map<std::string, Bytes>{{"x", {}}});
  backend->table().rate_capabilities = std::vector<RateCapability>{{"x", 50}};
  backend->table().hardware_capability = HardwareCapability{std::array<std::uint8_t, 3>{4, 5, 6}, 1};
  auto dev = custom_device(backend);
  EXPECT_EQ(dev->capability(), backend->capability());
  EXPECT_TRUE(std::holds_alternative<CustomBackend>(dev->backend()));
  EXPECT_EQ(dev->alias(), "custom");
  EXPECT_EQ(dev->serial_number(), "CUSTOM01");
  EXPECT_FALSE(dev->device_info());
}

class ResourceOpsSim : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = start_device();
    ASSERT_TRUE(device_);
    auto d = manager_.connect("dev", device_->udp_address(), quick());
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    dev_ = *d;
  }
  std::size_t requests(std::uint8_t type) const { return frames_of(*device_, type).size(); }

  std::unique_ptr<sim::Simulator> device_;
  DeviceManager manager_;
  std::shared_ptr<ClientDevice> dev_;
};

TEST_F(ResourceOpsSim, GetAndSetReachTheRowsResourceOnItsNode) {
  const auto gets = requests(msg::GET);  // the connect's prefetch
  EXPECT_EQ(get_raw(*dev_, "/hw_version"), (Bytes{1, 0, 0}));
  EXPECT_EQ(requests(msg::GET), gets + 1);

  // A writable resource of the device's own: written, then read back.
  std::optional<ResourceEntry> writable;
  for (const auto& row : capability_resources(*dev_)) {
    auto r = device_->model().resource(row.path);
    if (row.can_set() && row.can_get() && r && !r->value.empty()) writable = row;
  }
  ASSERT_TRUE(writable) << "the simulated device has a writable parameter";
  auto before = get_raw(*dev_, writable->path);
  ASSERT_TRUE(before) << before.error().to_string();
  ASSERT_TRUE(set_raw(*dev_, writable->path, *before));
  EXPECT_EQ(requests(msg::SET), 1u);
  const auto sets = frames_of(*device_, msg::SET);
  EXPECT_EQ(sets.back().header.node_id, writable->node_id);
}

TEST_F(ResourceOpsSim, AnUnknownPathSendsNothing) {
  const auto gets = requests(msg::GET);
  EXPECT_EQ(get_raw(*dev_, "/no/such"), std::unexpected(ClientError::path_not_found("/no/such")));
  EXPECT_EQ(set_raw(*dev_, "no/such", Bytes{1}), std::unexpected(ClientError::path_not_found("no/such")));
  EXPECT_EQ(requests(msg::GET), gets);
  EXPECT_EQ(requests(msg::SET), 0u);
}

TEST_F(ResourceOpsSim, ADeviceRefusalAndAClosedSessionComeBackAsTheSessionsErrors) {
  sim::Faults f;
  auto rule = reply_rule(msg::GET);
  rule.status = 5;
  f.rules.push_back(rule);
  device_->set_faults(f);
  auto refused = get_raw(*dev_, "hw_version");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Protocol);
  EXPECT_EQ(refused.error(), ClientError(*status_error(5)));

  device_->set_faults({});
  ASSERT_TRUE(manager_.disconnect("dev", DisconnectReason::UserInitiated));
  auto closed = get_raw(*dev_, "hw_version");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ClientError(SessionError::not_established()));
}

TEST_F(ResourceOpsSim, ARawStreamSharesOneDeviceStreamOutlivesTheDisconnectAndThenEnds) {
  auto first = subscribe_raw(dev_, "/sim/blob");
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = subscribe_raw(dev_, "sim/blob");
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(requests(msg::SUB), 1u) << "the second holder joins the open device stream";
  EXPECT_EQ(first->stream_id(), second->stream_id());
  auto m = first->blocking_recv();
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_FALSE((*m)->empty());

  second = std::unexpected(ClientError::of(ClientError::Kind::NoData));
  ASSERT_TRUE(manager_.disconnect("dev", DisconnectReason::UserInitiated));
  EXPECT_EQ(first->device(), dev_) << "the stream keeps its record";
  EXPECT_FALSE(DeviceManager::is_connected(*first->device()));
  std::optional<ClientError> end;
  for (int i = 0; i < 2000 && !end; ++i) {
    auto next = first->blocking_recv();
    if (!next) end = next.error();
  }
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, ClientError::Kind::Disconnected);
  EXPECT_EQ(subscribe_raw(dev_, "sim/blob").error(), ClientError(SessionError::not_established()));
}

TEST_F(ResourceOpsSim, AStreamIsNotOpenedFromACurrentThreadRuntime) {
  auto local = rt::Runtime::current_thread();
  auto refused = local->block_on([](std::shared_ptr<ClientDevice> d) -> asio::awaitable<ClientError> {
    co_return subscribe_raw(d, "sim/blob").error();
  }(dev_));
  EXPECT_EQ(refused.kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  EXPECT_EQ(requests(msg::SUB), 0u);
}

TEST_F(ResourceOpsSim, RequestCountersCountTheSessionsRequestsAndOutliveIt) {
  auto before = request_counters(*dev_);
  ASSERT_TRUE(before);
  EXPECT_GT(before->rpc_total, 0u) << "HELLO, the pages and the prefetch";
  ASSERT_TRUE(get_raw(*dev_, "hw_version"));
  auto after = request_counters(*dev_);
  ASSERT_TRUE(after);
  EXPECT_GT(after->rpc_total, before->rpc_total);  // heartbeats count as well
  ASSERT_TRUE(manager_.disconnect("dev", DisconnectReason::UserInitiated));
  EXPECT_TRUE(request_counters(*dev_).has_value());
  EXPECT_FALSE(request_counters(*custom_device(std::make_shared<PathBackend>(std::map<std::string, Bytes>{}))));
}

TEST(SessionLiveness, ANativeSessionsTimeoutFollowsItsCountOthersAreZero) {
  auto device = sim::Simulator::start({});  // grants what the host asks for
  ASSERT_TRUE(device);
  DeviceManager m;
  auto options = quick();  // the default interval of 1000 ms and count of 3
  auto dev = m.connect("dev", (*device)->udp_address(), options);
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(session_interval_ms(**dev), 1000);
  EXPECT_EQ(session_timeout_count(**dev), 3u);
  EXPECT_EQ(session_timeout_ms(**dev), 3000u);
  set_session_timeout_count(**dev, 62);
  EXPECT_EQ(session_timeout_count(**dev), 62u);
  EXPECT_EQ(session_timeout_ms(**dev), 62000u);
  ASSERT_TRUE(m.disconnect("dev", DisconnectReason::UserInitiated));

  auto custom = custom_device(std::make_shared<PathBackend>(std::map<std::string, Bytes>{}));
  set_session_timeout_count(*custom, 62);
  EXPECT_EQ(session_interval_ms(*custom), 0);
  EXPECT_EQ(session_timeout_count(*custom), 0u);
  EXPECT_EQ(session_timeout_ms(*custom), 0u);
}

}  // namespace
}  // namespace zarn::client::test
