// The typed global subscription over two simulated gloves: the merged "__global__" entry, its reference
// counts, what it delivers, its refusal of a wrong type, and its end when the gloves go.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "glove/live_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/sdk/manager/sdk_manager.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::test {
namespace global_sim_test {  // its own names in the unity unit it shares
namespace {

using core::schemas::EmfPose;
using core::schemas::FrameTransforms;

TEST_F(GloveLive, GlobalTfMergesBothGlovesUnderOneSharedEntry) {
  const auto& hub = subscription_hub();
  auto wrong = manager_->subscribe_global<EmfPose>("tf");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got "
            "zarn_core::schemas::generated::emf_pose::EmfPose");
  EXPECT_FALSE(hub->virtual_ref_count(kGlobalDeviceName, "tf")) << "a refusal takes no reference, leaves no entry";

  {  // dropped while the gloves stay connected: the merged entry and each glove's entry go
    auto c = subscribe_global<FrameTransforms>("tf");
    auto d = subscribe_global<FrameTransforms>("tf");
    ASSERT_TRUE(c && d);
    for (const auto& g : gloves_) EXPECT_TRUE(hub->virtual_ref_count(g.device->name(), "tf")) << g.name;
  }
  EXPECT_FALSE(hub->virtual_ref_count(kGlobalDeviceName, "tf"));
  for (const auto& g : gloves_) {
    EXPECT_TRUE(eventually([&] { return !hub->virtual_ref_count(g.device->name(), "tf"); })) << g.name;
  }

  auto a = manager_->subscribe_global<FrameTransforms>("tf");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(hub->virtual_ref_count(kGlobalDeviceName, "tf"), 1u);
  auto b = subscribe_global<FrameTransforms>("tf");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(hub->virtual_ref_count(kGlobalDeviceName, "tf"), 2u);
  for (const auto* s : {&*a, &*b}) {
    EXPECT_EQ(s->device_name(), "__global__");
    EXPECT_EQ(s->stream_id(), 0);
    EXPECT_EQ(s->data_format(), 0) << "postcard";
  }

  // Both handles see the wrists of both gloves.
  for (auto* s : {&*a, &*b}) {
    std::set<std::string> wrists;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (wrists.size() < 2 && std::chrono::steady_clock::now() < until) {
      auto f = s->try_recv();
      if (!f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      for (const auto& t : f->transforms) wrists.insert(t.child_frame_id);
    }
    EXPECT_EQ(wrists, (std::set<std::string>{"l_wrist", "r_wrist"}));
  }
  for (const auto& g : gloves_) EXPECT_TRUE(hub->virtual_ref_count(g.device->name(), "tf")) << g.name;

  // The gloves go: both handles end in Disconnected once their channels are drained.
  std::vector<std::string> names;
  for (auto& g : gloves_) {
    names.push_back(g.device->name());
    g.device.reset();
    ASSERT_TRUE(manager_->disconnect(g.name));
  }
  gloves_.clear();
  for (auto* s : {&*a, &*b}) {
    std::expected<FrameTransforms, SdkError> r = s->try_recv();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((r || r.error().kind == SdkErrorKind::NoData) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      r = s->try_recv();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SdkErrorKind::Disconnected) << r.error().to_string();
  }

  a->release();
  b->release();
  EXPECT_FALSE(hub->virtual_ref_count(kGlobalDeviceName, "tf")) << "the merged entry is released";
  for (const auto& n : names) EXPECT_TRUE(eventually([&] { return !hub->virtual_ref_count(n, "tf"); })) << n;
}

}  // namespace
}  // namespace global_sim_test
}  // namespace zarn::sdk::test
