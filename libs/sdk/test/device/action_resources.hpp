#pragma once
// Two resources a simulated device gets for tests of actions: "test/act" can be executed (and set), "test/ro" can
// be read and set but not executed, and holds 7.

#include <gtest/gtest.h>

#include "zarn/sim/device_model.hpp"

namespace zarn::sdk::test {

inline void add_action_resources(sim::DeviceModel& m) {
  sim::Resource act;
  act.path = "test/act";
  act.resource_id = 400;
  act.access = sim::Access::Set | sim::Access::Exec;
  sim::Resource ro = act;
  ro.path = "test/ro";
  ro.resource_id = 401;
  ro.access = sim::Access::Get | sim::Access::Set;
  ro.value = {7};
  EXPECT_TRUE(m.add_resource(act));
  EXPECT_TRUE(m.add_resource(ro));
}

}  // namespace zarn::sdk::test
