// A device that one zarn process holds, read by another process through the holder's bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "sim_process.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace bridge_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

TEST(Bridge, AnotherProcessReadsThroughTheHoldersBridge) {
  auto sim = start_sim(sim::DeviceType::Zh2);
  ASSERT_TRUE(sim);
  ZarnHome home;
  // The sessions of this test find only each other.
  const auto run_dir = home.root() / "run";
  std::filesystem::create_directories(run_dir);
  ::chmod(run_dir.c_str(), 0700);
  home.set_env("XDG_RUNTIME_DIR", run_dir.string());

  const Outcome set = home.run(at(*sim, {"set", "sim/counter", "42"}));
  ASSERT_EQ(set.code, 0) << set.err;

  Running holder = home.start(at(*sim, {"sub", "sim/ticks"}));
  ASSERT_TRUE(holder.wait_for_err("subscribed to 'sim/ticks'", 10s)) << holder.err();
  const std::string read = std::string("'") + ZARN_BRIDGE_PEER + "' get zarn/ZH2K0001/sim/counter";
  Outcome got;
  for (int i = 0; i < 100; ++i) {
    got = home.shell(read);
    if (got.out == "ok 2a\nend\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got.out, "ok 2a\nend\n") << got.err;
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();
}

}  // namespace
}  // namespace bridge_test
}  // namespace zarn::e2e
