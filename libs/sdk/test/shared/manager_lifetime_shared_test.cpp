// A manager of its own that reaches a device through another process's bridge, destroyed while the takeover
// that the bridge's end started is still waiting its turn: nothing of its sharing work may outlive it.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "shared_holder.hpp"
#include "../manager/manager_support.hpp"
#include "zarn/client/zenoh/keys.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk {
namespace {

using namespace std::chrono_literals;
namespace zn = client::zenoh;
namespace log = rt::log;
using test::eventually;

constexpr std::string_view kTarget = "zarn_sdk::manager";

// How many of this process's threads have a name that starts with `prefix`.
std::size_t threads_named(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++n;
  }
  return n;
}

TEST(SharedManagerLifetime, ADestroyedManagerStopsItsTakeoverAndWithdrawsItsNodeToken) {
  zn::testing::ChildProcess holder(test::holder_argv());
  auto shared = test::holder_ready(holder);
  ASSERT_TRUE(shared) << shared.error();
  const std::string sn = *shared;

  log::Capture cap;
  client::DeviceManager client;
  auto manager = std::make_unique<SdkManager>(
      SdkManagerOptions{.client = &client,
                        .scan = [] { return std::vector<client::DiscoveryRecord>{}; },  // reached by its token only
                        .telemetry = std::make_shared<RecordedConnectionTelemetry>(),
                        .shared_routes = nullptr,
                        .users = nullptr,
                        .background = nullptr});
  auto device = manager->connect_target(ConnectTarget::by_sn(sn), "cli", std::nullopt);
  ASSERT_TRUE(device) << device.error().to_string();
  ASSERT_TRUE(eventually(
      [&] { return cap.contains(log::Level::Info, kTarget, "Started bridge watcher for 'cli' (sn: " + sn); }, 10s));
  auto observer = zn::Session::open({}).value();
  // The places in the queue: the observer, in this process too, sees the manager's token from it and passed on
  // by the holder, one place on two roads.
  auto node_tokens = [&] {
    std::set<std::string> places;
    for (const auto& r :
         zn::testing::drain(observer.liveliness_get(zn::node_scan_key_expr(zn::sanitize_key_segment(sn))).value()).values)
      if (r.result) places.insert(r.result->key_expr);
    return places.size();
  };
  ASSERT_TRUE(eventually([&] { return node_tokens() == 1; }, 10s));

  // The holder stops sharing: the takeover starts and waits its 4 s and more, on its private runtime.
  holder.signal(SIGTERM);
  ASSERT_EQ(holder.said("stopped", 10s).value_or(""), "stopped");
  ASSERT_TRUE(eventually([&] { return cap.contains(log::Level::Info, kTarget, "[cli] Bridge down, priority=1"); }, 10s));
  EXPECT_GT(threads_named("zarn-takeover"), 0u);

  manager.reset();
  EXPECT_EQ(threads_named("zarn-takeover"), 0u) << "the takeover was stopped and joined";
  EXPECT_TRUE(eventually([&] { return node_tokens() == 0; }, 10s)) << "the node token went with the manager";
  // Past the takeover's wait, nothing calls the manager that is gone.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(cap.contains(log::Level::Info, kTarget, "Takeover succeeded"));
  EXPECT_FALSE(cap.contains(log::Level::Warn, kTarget, "Takeover failed"));
}

}  // namespace
}  // namespace zarn::sdk
