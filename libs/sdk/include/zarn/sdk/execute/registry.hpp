#pragma once
// The operation registry: one row per executor, looked up by exact name. An operation without a row is a
// device-side action (see builder.hpp).
//
//   auto row = executor_spec_for_operation("calibrate");   // accepted keys, required keys, device types
//   if (row && std::ranges::contains(row->params, "recording_source")) ...
//
// Tests put a row of their own in front of the table while a ScopedExecutorRow lives:
//
//   ScopedExecutorRow row("calibrate", [](ExecutorContext ctx) -> ExecuteRun { ... });  // keeps the row's checks
//   ScopedExecutorRow probe("probe", ExecutorSpec{factory, {"n"}, {}, {kDeviceGlove}});

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/sdk/execute/executor.hpp"

namespace zarn::sdk {

// The row of the operation, or none. A live test row of that name wins over the built-in one.
std::optional<ExecutorSpec> executor_spec_for_operation(std::string_view operation);

// Passes for an operation without a row or with an empty device-type list. Otherwise UnsupportedOperation when
// the device type is unknown ("Cannot determine device type ...") or not in the list ("... not supported by
// device 0x01. Supported devices: [2]").
std::expected<void, SdkError> check_operation_device_type(std::string_view operation, bool device_type_known,
                                                          DeviceType device_type);

// A registry row of a test's own, in front of every other row of its name until it is destroyed. Rows may be made
// and destroyed on any thread; the latest live row of a name wins.
class ScopedExecutorRow {
 public:
  ScopedExecutorRow(std::string operation, ExecutorSpec executor);
  // The row the name has now (its keys and device types; none of each when it has none) with this factory.
  ScopedExecutorRow(std::string operation, std::function<ExecuteRun(ExecutorContext)> factory);
  ~ScopedExecutorRow();
  ScopedExecutorRow(const ScopedExecutorRow&) = delete;
  ScopedExecutorRow& operator=(const ScopedExecutorRow&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace zarn::sdk
