// The operation registry: its five rows, the device-type check and the rows tests put in front of it.

#include <gtest/gtest.h>

#include "zarn/sdk/execute/registry.hpp"

namespace zarn::sdk {
namespace registry_test {  // its own names in the unity unit it shares
namespace {

using Keys = std::vector<std::string>;

// Holds the registry to literal tables, so a changed key, required field or device type fails
// under its operation's name. Lookup by name gives an optional row, and the device-type check
// gives an expected whose error text is compared whole. Rows pushed by ScopedExecutorRow are seen
// by both functions until the object goes out of scope, so the registry is shared state and the
// nesting of scopes decides which row answers.
TEST(ExecutorRegistry, HoldsTheFiveRowsWithTheirKeysAndDeviceTypes) {
  struct Row {
    const char* operation;
    Keys params;
    Keys required;
    // An empty list means no restriction, not that no device is supported: "upgrade" has one and
    // passes for each type tried below.
    std::vector<DeviceType> device_types;
  };
  const Row rows[] = {
      {"upgrade", {"file_path", "device_type", "slave_bitmap", "upgrade_self"}, {"file_path"}, {}},
      {"rollback", {"slave_bitmap"}, {}, {2}},
      {"calibrate", {"skip_constraints", "hand_profile", "recording_source", "include_quality_metrics"}, {}, {1}},
      {"calibrate_tactile", {"seconds_per_pose", "epochs", "install", "sensitivity"}, {}, {1}},
      {"calibrate_imu_mount", {"fingers", "palm", "rho", "grav_up_sign", "step_timeout_s"}, {}, {1}},
  };
  for (const auto& want : rows) {
    const auto executor = executor_spec_for_operation(want.operation);
    ASSERT_TRUE(executor.has_value()) << want.operation;
    // Vectors compare in order, so moving a key within a row fails here even when the set of keys
    // is the same.
    EXPECT_EQ(executor->params, want.params) << want.operation;
    EXPECT_EQ(executor->required, want.required) << want.operation;
    EXPECT_EQ(executor->device_types, want.device_types) << want.operation;
  }
  // A lookup that folded case or trimmed blanks would find the calibrate row for the first two
  // names.
  for (const char* other : {"Calibrate", "calibrate ", "", "blink"}) {
    EXPECT_FALSE(executor_spec_for_operation(other).has_value()) << "exact names only: '" << other << "'";
  }
}

TEST(ExecutorRegistry, DeviceTypeCheckNamesTheDeviceAndTheSupportedList) {
  struct Case {
    const char* operation;
    // False means the type could not be read, and `type` then does not count: "calibrate" is
    // refused below although the glove given with it is supported.
    bool known;
    DeviceType type;
    std::optional<std::string> error;  // the display text; none: passes
  };
  // A name without a row, "blink", passes: this check refuses only operations that list their
  // devices. The unnamed type 0xAB shows that the message prints the number, in two upper-case hex
  // digits.
  const Case cases[] = {
      {"rollback", true, kDeviceGlove,
       "Unsupported operation: Operation 'rollback' is not supported by device 0x01. Supported devices: [2]"},
      {"rollback", true, kDeviceZh2, std::nullopt},
      {"calibrate", true, kDeviceZh1,
       "Unsupported operation: Operation 'calibrate' is not supported by device 0x03. Supported devices: [1]"},
      {"calibrate_tactile", true, 0xAB,
       "Unsupported operation: Operation 'calibrate_tactile' is not supported by device 0xAB. Supported devices: [1]"},
      {"calibrate", false, kDeviceGlove,
       "Unsupported operation: Cannot determine device type for operation 'calibrate'. Device info unavailable."},
      {"calibrate_imu_mount", true, kDeviceGlove, std::nullopt},
      {"upgrade", false, 0, std::nullopt},
      {"upgrade", true, kDeviceUndetermined, std::nullopt},
      {"upgrade", true, kDeviceGlove, std::nullopt},
      {"upgrade", true, kDeviceZh2, std::nullopt},
      {"upgrade", true, kDeviceZh1, std::nullopt},
      {"blink", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = check_operation_device_type(c.operation, c.known, c.type);
    if (!c.error) {
      // gtest evaluates the streamed part only on failure, so error() is not touched while r holds
      // a value.
      EXPECT_TRUE(r.has_value()) << c.operation << " " << int(c.type) << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.operation << " " << int(c.type);
    EXPECT_EQ(r.error().kind, SdkErrorKind::UnsupportedOperation);
    EXPECT_EQ(r.error().to_string(), *c.error);
  }
}

// The co_return makes this a coroutine of the factory's type. Its address is also what the last
// checks compare to tell which factory a row holds.
ExecuteRun never_run(ExecutorContext) { co_return std::unexpected(SdkError::internal("not run here")); }

TEST(ExecutorRegistry, ATestRowStandsInFrontWhileItLives) {
  {
    ScopedExecutorRow probe("probe", ExecutorSpec{never_run, {"n"}, {"n"}, {kDeviceZh1}});
    const auto executor = executor_spec_for_operation("probe");
    ASSERT_TRUE(executor && executor->factory);
    EXPECT_EQ(executor->params, Keys{"n"});
    // The pushed row lists kDeviceZh1 alone, so refusing the glove shows that the check reads
    // pushed rows too.
    EXPECT_FALSE(check_operation_device_type("probe", true, kDeviceGlove).has_value());
    {
      ScopedExecutorRow inner("probe", ExecutorSpec{never_run, {"m"}, {}, {}});
      EXPECT_EQ(executor_spec_for_operation("probe")->params, Keys{"m"}) << "the latest row wins";
    }
    EXPECT_EQ(executor_spec_for_operation("probe")->params, Keys{"n"}) << "the earlier row is back";
  }
  EXPECT_FALSE(executor_spec_for_operation("probe").has_value());

  using Factory = ExecuteRun (*)(ExecutorContext);
  const auto is_never_run = [](const ExecutorSpec& executor) {
    // target() gives null unless the stored callable has exactly this pointer type, hence the null
    // check before the comparison.
    const auto* f = executor.factory.target<Factory>();
    return f != nullptr && *f == &never_run;
  };
  {
    // Given only a factory, the row takes its params and device types from the row already
    // registered under that name.
    ScopedExecutorRow scripted("rollback", never_run);
    const auto executor = executor_spec_for_operation("rollback");
    EXPECT_TRUE(is_never_run(*executor)) << "the test's factory";
    EXPECT_EQ(executor->params, Keys{"slave_bitmap"}) << "with the row's own checks";
    EXPECT_EQ(executor->device_types, std::vector<DeviceType>{kDeviceZh2});
  }
  EXPECT_FALSE(is_never_run(*executor_spec_for_operation("rollback")));
}

}  // namespace
}  // namespace registry_test
}  // namespace zarn::sdk
