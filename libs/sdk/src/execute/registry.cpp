/*
 * Finds the executor of an operation by name and checks whether a device type may run it. Rows
 * added by live ScopedExecutorRow objects are searched before the fixed built-in table. Every
 * answer is a copy, so a caller keeps its spec after the row is gone. The added rows are
 * process-wide state behind one mutex.
 */
#include "zarn/sdk/execute/registry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "execute/executors/calibrate/entry.hpp"
#include "execute/executors/calibrate_tactile/run.hpp"
#include "execute/executors/calibrate_imu_mount/run.hpp"
#include "execute/rollback_entry.hpp"

namespace zarn::sdk {
namespace {

struct RegistryRow {
  std::string operation;
  ExecutorSpec executor;
};

// The executors of this SDK, in lookup order. A row without a factory is known (its checks hold) but its executor
// is not part of this build.
const std::vector<RegistryRow>& builtin_rows() {
  // The empty device list of "upgrade" leaves it open to every device type in
  // check_operation_device_type.
  static const std::vector<RegistryRow> rows = {
      {"upgrade", {{}, {"file_path", "device_type", "slave_bitmap", "upgrade_self"}, {"file_path"}, {}}},
      {"rollback", {rollback_entry, {"slave_bitmap"}, {}, {kDeviceZh2}}},
      {"calibrate",
       {calibrate::calibrate_executor_run,
        {"skip_constraints", "hand_profile", "recording_source", "include_quality_metrics"}, {}, {kDeviceGlove}}},
      {"calibrate_tactile", {calibrate_tactile::calibrate_tactile_run, {"seconds_per_pose", "epochs", "install", "sensitivity"}, {}, {kDeviceGlove}}},
      {"calibrate_imu_mount",
       {calibrate_imu_mount::calibrate_imu_mount_new, {"fingers", "palm", "rho", "grav_up_sign", "step_timeout_s"}, {}, {kDeviceGlove}}},
  };
  return rows;
}

struct TestRow {
  std::uint64_t id;
  RegistryRow row;
};

struct TestRows {
  std::mutex mu;
  std::vector<TestRow> rows;  // in registration order
  // Ids count up and are not reused, so a destructor erases exactly its own row even when several
  // rows name the same operation.
  std::uint64_t next_id = 1;
};

TestRows& test_rows() {
  static TestRows rows;
  return rows;
}

std::optional<ExecutorSpec> test_executor_for(std::string_view operation) {
  auto& t = test_rows();
  std::lock_guard lock(t.mu);
  // Searching from the back lets the latest row for an operation shadow earlier ones; once it is
  // erased, the one before it is found again.
  const auto it = std::find_if(t.rows.rbegin(), t.rows.rend(),
                               [&](const TestRow& r) { return r.row.operation == operation; });
  if (it == t.rows.rend()) return std::nullopt;
  return it->row.executor;
}

std::uint64_t add_test_row(std::string operation, ExecutorSpec executor) {
  auto& t = test_rows();
  std::lock_guard lock(t.mu);
  const std::uint64_t id = t.next_id++;
  t.rows.push_back(TestRow{id, RegistryRow{std::move(operation), std::move(executor)}});
  return id;
}

}  // namespace

std::optional<ExecutorSpec> executor_spec_for_operation(std::string_view operation) {
  if (auto executor = test_executor_for(operation)) return executor;
  for (const auto& row : builtin_rows()) {
    if (row.operation == operation) return row.executor;
  }
  return std::nullopt;
}

std::expected<void, SdkError> check_operation_device_type(std::string_view operation, bool device_type_known,
                                                          DeviceType device_type) {
  const auto executor = executor_spec_for_operation(operation);
  // An unknown operation passes here, as does one with an empty device list. Only a listed
  // restriction can refuse, and then an undetermined device type is refused too.
  if (!executor || executor->device_types.empty()) return {};
  if (!device_type_known) {
    return std::unexpected(SdkError::unsupported_operation(
        fmt::format("Cannot determine device type for operation '{}'. Device info unavailable.", operation)));
  }
  if (std::ranges::find(executor->device_types, device_type) != executor->device_types.end()) return {};
  return std::unexpected(SdkError::unsupported_operation(
      fmt::format("Operation '{}' is not supported by device 0x{:02X}. Supported devices: [{}]", operation,
                  device_type, fmt::join(executor->device_types, ", "))));
}

ScopedExecutorRow::ScopedExecutorRow(std::string operation, ExecutorSpec executor)
    : id_(add_test_row(std::move(operation), std::move(executor))) {}

ScopedExecutorRow::ScopedExecutorRow(std::string operation, std::function<ExecuteRun(ExecutorContext)> factory)
    : id_(0) {
  // Starting from the spec now in force keeps its other checks and swaps only the factory; an
  // unknown operation starts from an empty spec. The lookup must come before the name is moved
  // away, and it has released the mutex by the time add_test_row locks it, which matters because
  // std::mutex is not recursive.
  ExecutorSpec executor = executor_spec_for_operation(operation).value_or(ExecutorSpec{});
  executor.factory = std::move(factory);
  id_ = add_test_row(std::move(operation), std::move(executor));
}

ScopedExecutorRow::~ScopedExecutorRow() {
  auto& t = test_rows();
  std::lock_guard lock(t.mu);
  std::erase_if(t.rows, [&](const TestRow& r) { return r.id == id_; });
}

}  // namespace zarn::sdk
