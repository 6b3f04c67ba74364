/*
 * Collects an operation's name, device, typed parameters, cancellation token and hooks in a
 * builder, then checks them and runs the operation as a coroutine. The typed setters all go
 * through set, so a key given twice keeps its last value. Building checks nothing:
 * executor_builder_run validates the parameters first, then the device type, and then moves the
 * builder's members either into the factory of the registry row or, when the name has no row, into
 * the device's own action.
 */
#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/execute/builder.hpp"

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through
// (a false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "debug_text.hpp"
#include "execute/device_action.hpp"
#include "zarn/sdk/execute/registry.hpp"

namespace zarn::sdk {
namespace {

// The views point into the keys of params, so the result must not outlive that container or a
// change to it.
std::vector<std::string_view> param_keys(const TypedFields& params) {
  std::vector<std::string_view> keys;
  keys.reserve(params.size());
  for (const auto& [key, value] : params) keys.push_back(key);
  return keys;
}

bool lists(const std::vector<std::string>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

}  // namespace

ExecuteBuilder& ExecuteBuilder::set(std::string key, TypedValue value) {
  params.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

// The & qualifier keeps these setters off temporaries, so the reference they return refers to a
// named builder.
ExecuteBuilder& ExecuteBuilder::with_string(std::string key, std::string value) & {
  return set(std::move(key), typed_value_from_string(std::move(value)));
}
ExecuteBuilder& ExecuteBuilder::with_bool(std::string key, bool value) & {
  return set(std::move(key), typed_value_from_bool(value));
}
ExecuteBuilder& ExecuteBuilder::with_f64(std::string key, double value) & {
  return set(std::move(key), typed_value_from_f64(value));
}
ExecuteBuilder& ExecuteBuilder::with_f32(std::string key, float value) & {
  return set(std::move(key), typed_value_from_f32(value));
}
ExecuteBuilder& ExecuteBuilder::with_u32(std::string key, std::uint32_t value) & {
  return set(std::move(key), typed_value_from_u32(value));
}

ExecuteBuilder& ExecuteBuilder::on_feedback(FeedbackFn hook) & {
  // An empty hook is stored as a null pointer, which also clears one set earlier; a non-null
  // pointer therefore holds a callable function.
  feedback = hook ? std::make_shared<const FeedbackFn>(std::move(hook)) : nullptr;
  return *this;
}
ExecuteBuilder& ExecuteBuilder::on_prompt(PromptFn hook) & {
  prompt = hook ? std::make_shared<const PromptFn>(std::move(hook)) : nullptr;
  return *this;
}

ExecuteBuilder execute_builder_new(Device device, std::string operation) {
  return ExecuteBuilder{std::move(operation), std::move(device), {}, rt::CancellationToken(), nullptr, nullptr};
}

std::expected<void, SdkError> validate_execute_params(const ExecuteBuilder& b) {
  const auto executor = executor_spec_for_operation(b.operation);
  if (!executor) {
    // Without a registry row there is no parameter list to check against, so just the empty set
    // passes. Whether the device has such an action is found later, in run_device_action.
    if (b.params.empty()) return {};
    return std::unexpected(SdkError::internal(fmt::format("Operation '{}' does not accept parameters, got: {}",
                                                          b.operation, quoted_list(param_keys(b.params)))));
  }
  // Missing keys are reported before unknown ones. With a required and a, b allowed, {c} fails for
  // the missing a, while {a, c} fails for the unknown c. Value types are not checked here.
  for (const auto& key : executor->required) {
    if (!b.params.contains(key)) {
      return std::unexpected(SdkError::internal(
          fmt::format("Missing required parameter '{}' for operation '{}'", key, b.operation)));
    }
  }
  for (const auto& [key, value] : b.params) {
    if (!lists(executor->params, key)) {
      return std::unexpected(SdkError::internal(fmt::format("Unknown parameter '{}' for operation '{}', allowed: {}",
                                                            key, b.operation, quoted_list(executor->params))));
    }
  }
  return {};
}

// Each awaited run is made in a statement of its own: g++ 12 can destroy the temporaries of a full-expression that
// holds a co_await twice, and these calls take the device and the context by value.
ExecuteRun executor_builder_run(ExecuteBuilder b) {
  if (auto ok = validate_execute_params(b); !ok) co_return std::unexpected(std::move(ok.error()));
  // Read while b still owns the device; both paths below move it away.
  const auto& info = b.device.client_device()->device_info();
  // Done before the registry lookup, so the device type check covers device actions as well as
  // registered executors.
  if (auto ok = check_operation_device_type(b.operation, info.has_value(), device_type_code(info, false)); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const auto executor = executor_spec_for_operation(b.operation);
  if (!executor) {
    ExecuteRun action = detail::run_device_action(std::move(b.device), std::move(b.operation));
    co_return co_await std::move(action);
  }
  // A row can exist without a factory: its parameters are still validated above, and the run ends
  // here as unsupported.
  if (!executor->factory) {
    co_return std::unexpected(
        SdkError::unsupported_operation(fmt::format("operation '{}' is not available in this build", b.operation)));
  }
  // From here b is emptied of all but its operation name, so nothing below may read its other
  // members.
  ExecutorContext ctx{std::move(b.device), std::move(b.params), std::move(b.cancel), std::move(b.feedback),
                      std::move(b.prompt)};
  ExecuteRun run = executor->factory(std::move(ctx));
  co_return co_await std::move(run);
}

ExecuteRun execute_into_future(ExecuteBuilder builder) { return executor_builder_run(std::move(builder)); }

}  // namespace zarn::sdk
