// The IMU-mount calibration's parameters read in their order, as a table of requests and what each gives.
#include "execute/executors/calibrate_imu_mount/params.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace zarn::sdk::calibrate_imu_mount {
namespace {

using Params = std::vector<std::pair<std::string, TypedValue>>;

// A key given twice keeps its last value.
TypedFields fields(const Params& list) {
  TypedFields out;
  for (const auto& [k, v] : list) out.insert_or_assign(k, v);
  return out;
}

// Every step of the reading for a right glove: the parameters, or the failure's text.
std::expected<ImuMountParams, std::string> read_all(const Params& list, std::string side = "right") {
  // Goes through the three readers in their order and stops at the first failure. The hand side
  // comes in between because the sign it gives depends on whether the first reader found one in
  // the request.
  const TypedFields f = fields(list);
  auto p = read_imu_mount_params(f);
  if (!p) return std::unexpected(p.error().to_string());
  if (auto ok = apply_hand_side(*p, side); !ok) return std::unexpected(ok.error().to_string());
  if (auto ok = read_step_limits(*p, f); !ok) return std::unexpected(ok.error().to_string());
  return std::move(*p);
}

std::string refused(std::string_view text) {
  return "Execute error [calibrate_imu_mount] (0x4305): " + std::string(text);
}

// Each request is read for a valid right hand, so the failure can only come from its parameters.
// The comparison covers the whole text, including the code 0x4305 that they share.
TEST(ImuMountParams, RefusalsNameTheBadValue) {
  struct Case {
    Params params;
    std::string error;
  };
  // NaN has its own cases because it compares false with both bounds: a check of the form "below
  // the minimum or above the maximum" would let it through.
  const Case cases[] = {
      {{{"fingers", typed_value_from_string("Index")}},
       refused(R"(unknown finger 'Index' (expected one of ["thumb", "index", "middle", "ring", "pinky"]))")},
      {{{"fingers", typed_value_from_string("")}, {"palm", typed_value_from_bool(false)}},
       refused("nothing to calibrate: fingers empty and palm=false")},
      {{{"rho", typed_value_from_f64(1.5)}}, refused("rho must be in [0, 1]")},
      {{{"rho", typed_value_from_f64(NAN)}}, refused("rho must be in [0, 1]")},
      {{{"rho", typed_value_from_f32(-0.1f)}}, refused("rho must be in [0, 1]")},
      {{{"grav_up_sign", typed_value_from_f64(0.5)}}, refused("grav_up_sign must be +1 or -1")},
      {{{"step_timeout_s", typed_value_from_f64(0)}}, refused("step_timeout_s must be in (0, 3600]")},
      {{{"step_timeout_s", typed_value_from_f64(3600.5)}}, refused("step_timeout_s must be in (0, 3600]")},
      {{{"step_timeout_s", typed_value_from_f64(NAN)}}, refused("step_timeout_s must be in (0, 3600]")},
      // Checked in order: the fingers before rho, rho before the sign.
      {{{"fingers", typed_value_from_string("toe")}, {"rho", typed_value_from_f64(2)}},
       refused(R"(unknown finger 'toe' (expected one of ["thumb", "index", "middle", "ring", "pinky"]))")},
      {{{"rho", typed_value_from_f64(2)}, {"grav_up_sign", typed_value_from_f64(0)}}, refused("rho must be in [0, 1]")},
  };
  for (const auto& c : cases) {
    const auto r = read_all(c.params);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ImuMountParams, AcceptedValuesAndDefaults) {
  // Spaces around names are trimmed, the blank entry and the second index are dropped, and the
  // order of the request is kept: index, thumb.
  auto p = read_all({{"fingers", typed_value_from_string(" index, ,index,thumb")}});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->finger_names(), (std::vector<std::string>{"index", "thumb"}));
  // A step holds the finger's number and name. The palm has no number and comes after the fingers.
  EXPECT_EQ(p->steps(), (std::vector<ImuMountStep>{{1, "index"}, {0, "thumb"}, {std::nullopt, "palm"}}));
  EXPECT_EQ(p->steps()[0].imu_topic(), "imu_raw/index");
  EXPECT_EQ(p->steps()[2].imu_topic(), "imu_raw/palm");
  EXPECT_EQ(p->grav_up_sign, -1.0);
  EXPECT_EQ(p->grav_rule, "right: -1");
  EXPECT_EQ(p->rho, 0.4);
  EXPECT_EQ(p->step_timeout_s, 120.0);

  // An empty request means all five fingers and the palm.
  p = read_all({});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->finger_names(), (std::vector<std::string>{"thumb", "index", "middle", "ring", "pinky"}));
  EXPECT_TRUE(p->palm);

  // The upper bounds 1.0 and 3600 belong to their ranges, and f32 and u32 values are taken as
  // numbers too. The sign -1 on a left hand, whose rule gives +1, shows that the request wins.
  p = read_all({{"rho", typed_value_from_f64(1.0)},
                {"step_timeout_s", typed_value_from_u32(3600)},
                {"grav_up_sign", typed_value_from_f32(-1.0f)},
                {"palm", typed_value_from_string("no")},  // not a bool: true
                {"fingers", typed_value_from_u32(3)}},     // not a text: every finger
               "left");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->rho, 1.0);
  EXPECT_EQ(p->step_timeout_s, 3600.0);
  EXPECT_EQ(p->grav_up_sign, -1.0);
  EXPECT_EQ(p->grav_rule, "override");
  EXPECT_TRUE(p->palm);
  EXPECT_EQ(p->fingers.size(), 5u);

  // A text that names no finger selects none, unlike a value that is not a text, which selects all
  // five. The palm then remains as the only step.
  p = read_all({{"fingers", typed_value_from_string("")}, {"rho", typed_value_from_string("0.9")}}, "left");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->steps(), (std::vector<ImuMountStep>{{std::nullopt, "palm"}}));
  EXPECT_EQ(p->rho, 0.4);  // a text is no number: the default
  EXPECT_EQ(p->grav_up_sign, 1.0);
  EXPECT_EQ(p->grav_rule, "left: +1");
}

}  // namespace
}  // namespace zarn::sdk::calibrate_imu_mount
